/*
 * Lets the fitting code run without a desktop. Calls that can fail pass through enter(), queries
 * by way of answer(); enter() logs the name first and then looks it up in `failures`. A setter
 * touches its field and `changes` only after enter() succeeds. Tests set the public fields, run
 * the code and compare the logs. Events reach the listeners synchronously, on the caller's stack.
 */
#pragma once
// A window held in memory: it answers from its fields, fails the calls named in
// `failures`, and records every call (`calls`) and every successful change (`changes`).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/shell/window.h"

namespace vorlix::window_fit::testing {

class FakeWindow : public shell::Window {
 public:
  bool maximized = false;
  bool fullscreen = false;
  // Empty means the query succeeds but knows no monitor; a failing query is set up through
  // `failures` instead.
  std::optional<shell::Monitor> current;
  std::optional<shell::Monitor> primary;
  // The default sizes leave decorations of 28 pixels in height and none in width.
  shell::PhysicalSize inner{1280, 800};
  shell::PhysicalSize outer{1280, 828};
  shell::PhysicalPosition position{};
  bool shown = false;
  // Delivers a `moved` event from inside set_outer_position, as a window manager may.
  bool echo_moves = false;

  // std::less<> lets enter() look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> failures;  // call name -> error text
  // Mutable because const queries are logged too.
  mutable std::vector<std::string> calls;
  std::vector<std::string> changes;  // "set_inner_size 1280x759", "set_outer_position 80,69", "show"
  std::vector<std::function<void(const shell::WindowEvent&)>> listeners;

  // Runs the listeners before it returns. A listener must not register another meanwhile, since
  // on_event may reallocate the vector being walked.
  void fire(shell::WindowEventKind kind) {
    const shell::WindowEvent event{.kind = kind};
    for (const auto& listener : listeners) listener(event);
  }

  // The same window, without its history and listeners.
  FakeWindow twin() const {
    // Sizes, monitors, flags and `failures` carry over, so a const window in a test table can
    // serve as a template.
    FakeWindow copy = *this;
    copy.calls.clear();
    copy.changes.clear();
    // A listener may be bound to the original, as the one from install() is, and would act on that
    // window instead of the copy.
    copy.listeners.clear();
    copy.echo_moves = false;
    return copy;
  }

  const std::string& label() const override { return label_; }

  Status show() override {
    if (auto st = enter("show"); !st) return st;
    shown = true;
    changes.push_back("show");
    return {};
  }
  // Only logged or refused: no field changes and nothing is added to `changes`.
  Status hide() override { return enter("hide"); }
  Status unminimize() override { return enter("unminimize"); }
  Status set_focus() override { return enter("set_focus"); }
  Result<bool> is_visible() const override { return answer("is_visible", shown); }
  Result<bool> is_maximized() const override { return answer("is_maximized", maximized); }
  Result<bool> is_fullscreen() const override { return answer("is_fullscreen", fullscreen); }

  Result<std::optional<shell::Monitor>> current_monitor() const override { return answer("current_monitor", current); }
  Result<std::optional<shell::Monitor>> primary_monitor() const override { return answer("primary_monitor", primary); }

  Result<shell::PhysicalSize> inner_size() const override { return answer("inner_size", inner); }
  Result<shell::PhysicalSize> outer_size() const override { return answer("outer_size", outer); }
  Result<shell::PhysicalPosition> outer_position() const override { return answer("outer_position", position); }

  // The minimum goes to the logs only; no field holds it, and later sizes are not checked against
  // it.
  Status set_min_inner_size(shell::PhysicalSize size) override {
    if (auto st = enter("set_min_inner_size"); !st) return st;
    changes.push_back("set_min_inner_size " + text(size));
    return {};
  }
  Status set_inner_size(shell::PhysicalSize size) override {
    if (auto st = enter("set_inner_size"); !st) return st;
    changes.push_back("set_inner_size " + text(size));
    // The decorations keep their size.
    outer = {size.width + (outer.width - inner.width), size.height + (outer.height - inner.height)};
    // Assigned last, as the line above needs the old inner size: going from 1280x800 in 1280x828
    // to 1280x759 gives an outer size of 1280x787.
    inner = size;
    return {};
  }
  Status set_outer_position(shell::PhysicalPosition at) override {
    if (auto st = enter("set_outer_position"); !st) return st;
    changes.push_back("set_outer_position " + std::to_string(at.x) + "," + std::to_string(at.y));
    position = at;
    // The position is stored first, so a listener sees the new one. A listener that moves the
    // window again re-enters this call and has to stop by itself; the one from install() does,
    // because it finds the monitor key unchanged.
    if (echo_moves) fire(shell::WindowEventKind::moved);
    return {};
  }

  // Logged in `calls` but not looked up in `failures`, so registering cannot be made to fail.
  void on_event(std::function<void(const shell::WindowEvent&)> listener) override {
    calls.push_back("on_event");
    listeners.push_back(std::move(listener));
  }

  Status open_devtools() override { return enter("open_devtools"); }
  Status emit(std::string_view, const json::Json&) override { return enter("emit"); }
  std::string url() const override { return "vorlix://localhost/index.html"; }
  Status navigate(std::string_view) override { return enter("navigate"); }
  Status close() override { return enter("close"); }
  Status minimize() override { return enter("minimize"); }
  Status maximize() override { return enter("maximize"); }
  Status unmaximize() override { return enter("unmaximize"); }
  Status set_always_on_top(bool) override { return enter("set_always_on_top"); }
  Status set_decorations(bool) override { return enter("set_decorations"); }
  Status set_title(std::string_view) override { return enter("set_title"); }
  Status start_dragging() override { return enter("start_dragging"); }
  Result<bool> is_minimized() const override { return answer("is_minimized", false); }
  Result<bool> is_focused() const override { return answer("is_focused", shown); }
  Result<bool> is_decorated() const override { return answer("is_decorated", true); }
  Result<bool> is_resizable() const override { return answer("is_resizable", true); }
  Result<bool> is_closable() const override { return answer("is_closable", true); }
  Result<bool> is_enabled() const override { return answer("is_enabled", true); }
  Result<bool> is_always_on_top() const override { return answer("is_always_on_top", false); }
  Result<std::string> title() const override { return answer("title", std::string()); }
  Result<shell::Theme> theme() const override { return answer("theme", shell::Theme::light); }
  // Follows the current monitor and ignores the primary one.
  Result<double> scale_factor() const override { return answer("scale_factor", current ? current->scale_factor : 1.0); }
  Result<shell::PhysicalPosition> inner_position() const override { return answer("inner_position", position); }
  // Holds the current monitor at most; the primary one is not listed.
  Result<std::vector<shell::Monitor>> available_monitors() const override {
    std::vector<shell::Monitor> all;
    if (current) all.push_back(*current);
    return answer("available_monitors", all);
  }
  Result<shell::PhysicalPosition> cursor_position() const override {
    return answer("cursor_position", shell::PhysicalPosition{});
  }

 private:
  static std::string text(shell::PhysicalSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
  }
  // Logging comes first, so a refused call still shows up as the last entry in `calls`.
  Status enter(std::string_view name) const {
    calls.emplace_back(name);
    if (auto it = failures.find(name); it != failures.end()) return fail(it->second);
    return {};
  }
  template <class T>
  Result<T> answer(std::string_view name, const T& value) const {
    if (auto st = enter(name); !st) return std::unexpected(st.error());
    return value;
  }

  std::string label_ = "main";
};

// The rectangle is the work area, not the full screen.
inline shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                              double scale) {
  return shell::Monitor{.name = "fake", .work_origin = {x, y}, .work_size = {width, height}, .scale_factor = scale};
}

// A laptop's screen: the work area below a 25-pixel top bar, at scale 1.
inline const shell::Monitor kLaptop = monitor(0, 25, 1440, 875, 1);

}  // namespace vorlix::window_fit::testing
