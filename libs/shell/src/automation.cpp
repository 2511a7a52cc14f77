/*
 * Lets a WebDriver client drive the app through WebKit's automation mode. allow_automation turns
 * the mode on for a web context and connects a handler; when a session starts, that handler
 * reports the product name and version and answers the session's request for a view with the first
 * window's. The App travels as a raw pointer in both signal connections, so it must outlive them.
 */
#include "automation.h"

#include <array>
#include <charconv>
#include <string_view>

#include "app_impl.h"

namespace vorlix::shell::detail {
namespace {

// "1.2.3" as three numbers; missing or unreadable parts count 0.
std::array<guint64, 3> version_numbers(std::string_view version) {
  // from_chars leaves a part untouched when it finds no digits, so "4.x" gives 4, 0, 0 and
  // "1.2.3-rc" gives 1, 2, 3.
  std::array<guint64, 3> out{0, 0, 0};
  for (auto& part : out) {
    const auto dot = version.find('.');
    const auto piece = version.substr(0, dot);
    std::from_chars(piece.data(), piece.data() + piece.size(), part);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const auto windows = app->windows();
  return windows.empty() ? nullptr : app->web_view(*windows.front());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  const auto [major, minor, micro] = version_numbers(app->context().version);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

gulong allow_automation(WebKitWebContext* context, AppImpl& app) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  return g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

void stop_automation(WebKitWebContext* context, gulong connection) {
  // GLib never hands out 0 as a handler id, so 0 means nothing was connected.
  if (connection != 0) g_signal_handler_disconnect(context, connection);
  webkit_web_context_set_automation_allowed(context, FALSE);
}

}  // namespace vorlix::shell::detail
