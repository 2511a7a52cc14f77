#pragma once
// A top-level application window as the rest of the program sees it. All calls are
// made on the main (event-loop) thread; sizes and positions are physical pixels.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::shell {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A monitor's usable rectangle (without panels and docks), in physical pixels, and
// its ratio of physical to logical pixels. Where the desktop publishes no work area
// (no window manager, as under Xvfb) it is the monitor's whole geometry.
struct Monitor {
  std::string name;
  PhysicalPosition work_origin;
  PhysicalSize work_size;
  double scale_factor = 1.0;
  // The whole monitor, panels and docks included.
  PhysicalPosition origin;
  PhysicalSize size;
};

enum class Theme { light, dark };

enum class WindowEventKind {
  moved,
  resized,
  scale_factor_changed,
  close_requested,
  destroyed,
  focused,
  unfocused,
};

struct WindowEvent {
  WindowEventKind kind;
  // Only for close_requested: set to keep the window open.
  bool* prevent_close = nullptr;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;

  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;

  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Status set_min_inner_size(PhysicalSize size) = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;

  // Listeners live as long as the window; they run on the main thread.
  virtual void on_event(std::function<void(const WindowEvent&)> listener) = 0;

  // Opens the web inspector of the window's web view.
  virtual Status open_devtools() = 0;

  // Delivers a named event with a JSON payload to the page's listeners. Pages of
  // another origin than the app's own never receive events.
  virtual Status emit(std::string_view event, const json::Json& payload) = 0;

  // The web view's current address ("vorlix://localhost/index.html").
  virtual std::string url() const = 0;
  // Loads another address into the web view (tests and navigation).
  virtual Status navigate(std::string_view url) = 0;

  // Asks the window to close as its close button does: close_requested goes out
  // first (soon, from the event loop) and may keep the window open.
  virtual Status close() = 0;
  virtual Status minimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_decorations(bool decorated) = 0;
  virtual Status set_title(std::string_view title) = 0;
  // Starts moving the window with the pointer while a button is held; with no
  // button held there is nothing to drag and nothing happens.
  virtual Status start_dragging() = 0;

  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_decorated() const = 0;
  virtual Result<bool> is_resizable() const = 0;
  virtual Result<bool> is_closable() const = 0;
  virtual Result<bool> is_enabled() const = 0;
  virtual Result<bool> is_always_on_top() const = 0;
  virtual Result<std::string> title() const = 0;
  virtual Result<Theme> theme() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // The top-left corner of the window's content, without the frame.
  virtual Result<PhysicalPosition> inner_position() const = 0;
  // Every monitor of the window's display, and the pointer's place on it.
  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual Result<PhysicalPosition> cursor_position() const = 0;
};

}  // namespace vorlix::shell
