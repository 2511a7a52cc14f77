#pragma once
// Calling plugin commands the way the bridge does, and reading their answers; plus an
// app without a display for the commands that need no window.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "memory_core.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::testing {

struct Answer {
  bool ok = false;
  json::Json value;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.ok ? "resolved " : "rejected ") << json::dump_compact(answer.value);
}

inline Answer resolved(json::Json value) { return {true, std::move(value)}; }
inline Answer rejected(json::Json value) { return {false, std::move(value)}; }

// One call in flight; `answer` fills in when the command answers (on the main thread
// for the commands here, which never answer from elsewhere).
struct PendingCall {
  std::shared_ptr<std::optional<Answer>> answer = std::make_shared<std::optional<Answer>>();
};

inline PendingCall start_call(const PluginRegistry& registry, App& app, std::string command, json::Json payload,
                              std::shared_ptr<Window> window = nullptr) {
  PendingCall pending;
  Invoke call{
      .command = std::move(command),
      .payload = std::move(payload),
      .window = std::move(window),
      .responder = std::make_shared<Responder>([slot = pending.answer](bool ok, json::Json value) {
        *slot = Answer{ok, std::move(value)};
      }),
  };
  if (!registry.handle(app, call)) *pending.answer = Answer{false, "not registered: " + call.command};
  return pending;
}

// For commands that answer before they return.
inline Answer call_now(const PluginRegistry& registry, App& app, std::string command, json::Json payload,
                       std::shared_ptr<Window> window = nullptr) {
  auto pending = start_call(registry, app, command, std::move(payload), std::move(window));
  if (!pending.answer->has_value()) return Answer{false, "no answer yet from " + command};
  return **pending.answer;
}

// An app with no display and no windows: identity, resources and the plugins' tables.
class HeadlessApp : public App, public MemoryCore {
 public:
  explicit HeadlessApp(std::string identifier, std::optional<std::filesystem::path> resources = std::nullopt)
      : resources_(std::move(resources)) {
    context_.identifier = std::move(identifier);
    states_.insert(state_entry());
  }
  std::shared_ptr<Window> get_window(const std::string&) override { return nullptr; }
  std::vector<std::shared_ptr<Window>> windows() override { return {}; }
  Status emit_all(std::string_view, const json::Json&) override { return {}; }
  void post_to_main(std::function<void()> work) override { work(); }
  bool exit(int) override { return false; }
  const Context& context() const override { return context_; }
  const std::vector<std::string>& plugins() const override { return plugins_; }
  Result<std::filesystem::path> app_data_dir() const override { return fail("headless"); }
  std::optional<std::filesystem::path> resource_dir() const override { return resources_; }
  std::vector<std::string> deep_link_start_urls() const override { return {}; }
  void on_open_url(OpenUrlFn) override {}
  Status build_tray(TrayConfig, TrayMenuFn, TrayIconFn) override { return fail("headless"); }
  void tray_menu_event(const std::string&) override {}
  void tray_icon_event(const TrayIconEvent&) override {}

 private:
  Context context_;
  std::vector<std::string> plugins_;
  std::optional<std::filesystem::path> resources_;
};

}  // namespace vorlix::shell::testing
