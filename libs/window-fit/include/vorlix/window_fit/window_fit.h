#pragma once
// Keeps the desktop app's main window inside the work area of its monitor: fitted once
// before it is shown, again when it moves to another monitor or its scale changes, and
// on request to a given logical size. Maximised and fullscreen windows are left alone.

#include <cstdint>
#include <memory>
#include <optional>

#include "vorlix/error/error.h"

namespace vorlix::shell {
class Window;
}

namespace vorlix::window_fit {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// Which monitor a window is on, as far as fitting cares: its work area and scale.
struct MonitorKey {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;

  // The scales compare by bit pattern, so a NaN scale still equals itself.
  friend bool operator==(const MonitorKey& a, const MonitorKey& b);
};

// Fits the window to its current monitor (else the primary one): its minimum size, its
// inner size (shrunk to fit; grown only to a requested size) and a centred position.
// Without a monitor the window stays as it is. The first failing window call ends the
// fit and its error is returned.
Status fit_window(shell::Window& window, std::optional<LogicalSize> requested = std::nullopt);

// The key of the window's current monitor, else of the primary one; nothing when neither
// is known. Query errors count as unknown.
std::optional<MonitorKey> monitor_key(const shell::Window& window);

// Fits the window, starts refitting it on moves to another monitor and on scale changes,
// then shows it. A failed first fit is returned before anything is registered or shown;
// refit failures are printed to stderr as "[window-fit] <error>".
Status install(std::shared_ptr<shell::Window> window);

// Fits the window to `width` x `height` logical pixels, as far as its monitor allows.
// Sizes that are not finite or not above 0 fail before the window is touched.
Status resize_to_fit(shell::Window& window, double width, double height);

}  // namespace vorlix::window_fit
