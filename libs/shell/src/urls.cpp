/*
 * Judges addresses with GLib's URI parser and reduces them to what the shell compares. origin_of
 * builds a normalised origin, is_app_origin compares it with the app's own, and deep_link_urls
 * filters program arguments by scheme.
 */
#include "urls.h"

#include <glib.h>

#include <algorithm>

#include "vorlix/shell/context.h"

#include "vorlix/text/ascii.h"

namespace vorlix::shell::detail {
namespace {

// GLib's reader takes any bytes as a host; a URL's host has no spaces or delimiters.
bool parses_as_url(const std::string& text) {
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  // A URL without a host, such as mailto:a@b, passes.
  const bool valid =
      host == nullptr || std::string_view(host).find_first_of(" \t\r\n#/<>?@\\^|") == std::string_view::npos;
  g_uri_unref(parsed);
  return valid;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    origin = text::ascii_lower(g_uri_get_scheme(parsed)) + "://" + text::ascii_lower(host);
    if (int port = g_uri_get_port(parsed); port != -1) *origin += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return origin;
}

// An address without an origin gives nullopt, which never equals a string.
bool is_app_origin(std::string_view uri) { return origin_of(uri) == std::string(kAppOrigin); }

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto colon = arg.find(':');
    // Skips plain options such as --minimized, and arguments with nothing before the colon.
    if (colon == std::string::npos || colon == 0) continue;
    const std::string scheme = text::ascii_lower(std::string_view(arg).substr(0, colon));
    const bool registered = std::ranges::any_of(schemes, [&](const std::string& s) { return text::ascii_lower(s) == scheme; });
    if (registered && parses_as_url(arg)) urls.push_back(arg);
  }
  return urls;
}

}  // namespace vorlix::shell::detail
