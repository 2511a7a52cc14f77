/*
 * Runs plugin commands against plain in-memory objects, so a test can check both the answer and
 * the effect on windows without a display. A call wraps the command in an Invoke, and the registry
 * hands it to the matching plugin, which finds windows through the app's list. Requests to change
 * a window are logged as text and leave its state fields as they were, while events go to separate
 * lists. Work posted to the main thread runs on the spot, so a command that posts its answer has
 * still answered when the call returns.
 */
#pragma once
// Windows and an app held in memory for the plugin tests: the windows answer from
// their fields and record every change; `call` runs one plugin command as a page of
// the calling window would and gives back its answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "memory_core.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugin_testing {

using json::Json;

// Answers from its fields and records every change as a line of text.
class MemoryWindow : public Window {
 public:
  explicit MemoryWindow(std::string label) : label_(std::move(label)) {}

  // The test sets these fields to choose what the getters report. The setters don't write them
  // back: after `set_title` the title still reads "Main", and only `changes` shows the request.
  double scale = 1.0;
  bool maximized = false, resizable = true, on_top = false, decorated = true, minimized = false;
  std::string window_title = "Main";
  Theme window_theme = Theme::light;
  PhysicalSize inner{800, 600}, outer{800, 600};
  PhysicalPosition position{10, 20};
  std::vector<Monitor> monitors;
  std::vector<std::string> changes;
  std::vector<std::pair<std::string, Json>> emitted;

  const std::string& label() const override { return label_; }
  Status show() override { return note("show"); }
  Status hide() override { return note("hide"); }
  Status unminimize() override { return note("unminimize"); }
  Status set_focus() override { return note("set_focus"); }
  Result<bool> is_visible() const override { return true; }
  Result<bool> is_maximized() const override { return maximized; }
  Result<bool> is_fullscreen() const override { return false; }
  Result<std::optional<Monitor>> current_monitor() const override {
    // The first monitor counts as the current one wherever `position` lies; with no monitors the
    // result is a success holding nothing, not an error.
    return monitors.empty() ? std::nullopt : std::optional<Monitor>(monitors.front());
  }
  Result<std::optional<Monitor>> primary_monitor() const override { return current_monitor(); }
  Result<PhysicalSize> inner_size() const override { return inner; }
  Result<PhysicalSize> outer_size() const override { return outer; }
  Result<PhysicalPosition> outer_position() const override { return position; }
  Status set_min_inner_size(PhysicalSize) override { return note("set_min_inner_size"); }
  // The size becomes part of the recorded line, so 800 by 600 is logged as "set_inner_size
  // 800x600".
  Status set_inner_size(PhysicalSize size) override {
    return note("set_inner_size " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  Status set_outer_position(PhysicalPosition at) override {
    return note("set_outer_position " + std::to_string(at.x) + "," + std::to_string(at.y));
  }
  void on_event(std::function<void(const WindowEvent&)>) override {}
  Status open_devtools() override { return note("open_devtools"); }
  // Events are kept apart from `changes`, so a test can compare either list without filtering out
  // the other.
  Status emit(std::string_view event, const Json& payload) override {
    emitted.emplace_back(std::string(event), payload);
    return {};
  }
  std::string url() const override { return "vorlix://localhost/index.html"; }
  Status navigate(std::string_view) override { return note("navigate"); }
  Status close() override { return note("close"); }
  Status minimize() override { return note("minimize"); }
  Status maximize() override { return note("maximize"); }
  Status unmaximize() override { return note("unmaximize"); }
  Status set_always_on_top(bool on) override { return note(std::string("set_always_on_top ") + (on ? "on" : "off")); }
  Status set_decorations(bool on) override { return note(std::string("set_decorations ") + (on ? "on" : "off")); }
  Status set_title(std::string_view title) override { return note("set_title " + std::string(title)); }
  Status start_dragging() override { return note("start_dragging"); }
  Result<bool> is_minimized() const override { return minimized; }
  Result<bool> is_focused() const override { return true; }
  Result<bool> is_decorated() const override { return decorated; }
  Result<bool> is_resizable() const override { return resizable; }
  Result<bool> is_closable() const override { return true; }
  Result<bool> is_enabled() const override { return true; }
  Result<bool> is_always_on_top() const override { return on_top; }
  Result<std::string> title() const override { return window_title; }
  Result<Theme> theme() const override { return window_theme; }
  Result<double> scale_factor() const override { return scale; }
  // The content starts 30 pixels below the outer corner: the default position 10,20 gives 10,50.
  // The offset stays the same when `decorated` is false.
  Result<PhysicalPosition> inner_position() const override { return PhysicalPosition{position.x, position.y + 30}; }
  Result<std::vector<Monitor>> available_monitors() const override { return monitors; }
  Result<PhysicalPosition> cursor_position() const override { return PhysicalPosition{5, 6}; }

 private:
  // Appends in call order and reports success, so tests can compare the whole sequence but can't
  // use this window to make a change fail.
  Status note(std::string change) {
    changes.push_back(std::move(change));
    return {};
  }
  std::string label_;
};

class MemoryApp : public App, public testing::MemoryCore {
 public:
  MemoryApp() { states_.insert(state_entry()); }

  // Order matters: `windows()` lists them in this order, and `get_window` returns the first match,
  // so a repeated label hides the later window.
  std::vector<std::shared_ptr<MemoryWindow>> all;
  // A broadcast is recorded here once and is not copied into the `emitted` list of the windows.
  std::vector<std::pair<std::string, Json>> emitted;
  Context context_;
  std::vector<std::string> start_urls;

  std::shared_ptr<Window> get_window(const std::string& label) override {
    for (const auto& window : all) {
      if (window->label() == label) return window;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<Window>> windows() override { return {all.begin(), all.end()}; }
  Status emit_all(std::string_view event, const Json& payload) override {
    emitted.emplace_back(std::string(event), payload);
    return {};
  }
  // Runs the work before returning, on the calling thread. `call` relies on this, since it reads
  // the answer as soon as the registry returns.
  void post_to_main(std::function<void()> work) override { work(); }
  bool exit(int) override { return true; }
  const Context& context() const override { return context_; }
  const std::vector<std::string>& plugins() const override { return plugins_; }
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  std::vector<std::string> deep_link_start_urls() const override { return start_urls; }
  void on_open_url(OpenUrlFn) override {}
  Status build_tray(TrayConfig, TrayMenuFn, TrayIconFn) override { return {}; }
  void tray_menu_event(const std::string&) override {}
  void tray_icon_event(const TrayIconEvent&) override {}

 private:
  std::vector<std::string> plugins_;
};

struct Answer {
  bool handled = false;
  // Empty until the command answers, then true for resolved and false for rejected. This keeps a
  // command that was handled but stayed silent apart from one that was rejected.
  std::optional<bool> ok;
  Json value;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? (*a.ok ? "resolved " : "rejected ") : "unanswered ") << json::dump_compact(a.value);
}

inline Answer resolved(Json value) { return {true, true, std::move(value)}; }
// The text is wrapped as a JSON string, so an expected rejection matches only when the plugin
// rejects with exactly that string.
inline Answer rejected(std::string text) { return {true, false, Json(std::move(text))}; }

// The app, event, window, web view, deep-link and resources plugins: those the page
// drives its windows and events with.
inline PluginRegistry my_plugins() {
  // A command from a plugin not listed here, such as one of the dialog plugin's, comes back from
  // `call` with `handled` false.
  PluginRegistry registry;
  register_app_plugin(registry);
  register_event_plugin(registry);
  register_window_plugin(registry);
  register_webview_plugin(registry);
  register_deep_link_plugin(registry);
  register_resources_plugin(registry);
  return registry;
}

// One call from the page of `caller` (no calling window when null).
inline Answer call(MemoryApp& app, const std::string& command, Json payload, std::shared_ptr<Window> caller) {
  // Built on the first call and then shared by the later ones, whichever app they pass; what
  // belongs to one test has to live in its MemoryApp.
  static const PluginRegistry registry = my_plugins();
  // The responder below writes into this local by reference, so `call` is for commands that answer
  // before `handle` returns. One that takes longer needs a slot on the heap.
  Answer answer;
  Invoke invoke{
      .command = command,
      .payload = std::move(payload),
      .window = std::move(caller),
      .responder = std::make_shared<Responder>([&answer](bool ok, Json value) {
        answer.ok = ok;
        answer.value = std::move(value);
      }),
  };
  answer.handled = registry.handle(app, invoke);
  return answer;
}

// The work area begins at the monitor's own corner and is 40 pixels shorter, 1040 of 1080, so the
// reserved strip lies at the bottom. With x at 1920 the monitor covers columns 1920 to 3839.
inline Monitor monitor_at(std::int32_t x, std::string name) {
  return Monitor{.name = std::move(name),
                 .work_origin = {x, 0},
                 .work_size = {1920, 1040},
                 .scale_factor = 1.0,
                 .origin = {x, 0},
                 .size = {1920, 1080}};
}

// Two windows; the second on a scale of 2 with a second monitor to its right.
struct Desk {
  MemoryApp app;
  std::shared_ptr<MemoryWindow> main = std::make_shared<MemoryWindow>("main");
  std::shared_ptr<MemoryWindow> side = std::make_shared<MemoryWindow>("side");
  // Both windows get the same two monitors, so both report "left" as current. Only the window
  // scale differs: 800x600 physical pixels are 800x600 logical ones for `main` but 400x300 for
  // `side`, which shows up a missing conversion.
  Desk() {
    side->scale = 2.0;
    main->monitors = {monitor_at(0, "left"), monitor_at(1920, "right")};
    side->monitors = main->monitors;
    app.all = {main, side};
  }
};

}  // namespace vorlix::shell::plugin_testing
