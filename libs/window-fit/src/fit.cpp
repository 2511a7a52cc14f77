/*
 * Reads a window's monitor and sizes, has fit_geometry work out the minimum, size and position in
 * physical pixels, and applies them through the window's setters. resize_to_fit checks a logical
 * size and then takes the same path. No state is kept between calls: a caller that wants to notice
 * a change of monitor compares two results of monitor_key.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "pixels.h"
#include "vorlix/shell/window.h"
#include "vorlix/window_fit/geometry.h"
#include "vorlix/window_fit/window_fit.h"

namespace vorlix::window_fit {

namespace {

using detail::round_pixels;
using detail::sat_add;
using detail::sat_sub;

constexpr const char* kInvalidSize = "Window dimensions must be positive and finite";

// A window the user maximised or made fullscreen keeps the geometry they chose.
Result<bool> left_alone(const shell::Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  if (*maximized) return true;
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return std::unexpected(fullscreen.error());
  return *fullscreen;
}

}  // namespace

// With a plain == on the scale a NaN would differ from itself, and a listener comparing keys would
// refit on every move.
bool operator==(const MonitorKey& a, const MonitorKey& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         std::bit_cast<std::uint64_t>(a.scale_factor) == std::bit_cast<std::uint64_t>(b.scale_factor);
}

Status fit_window(shell::Window& window, std::optional<LogicalSize> requested) {
  auto skip = left_alone(window);
  // `!skip` means a query failed; `*skip` is the answer itself, and leaving the window alone
  // counts as success.
  if (!skip) return std::unexpected(skip.error());
  if (*skip) return {};

  // Both are asked so that a failing primary query is seen even on a known monitor.
  auto current = window.current_monitor();
  if (!current) return std::unexpected(current.error());
  auto primary = window.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  const std::optional<shell::Monitor>& monitor = *current ? *current : *primary;
  if (!monitor) return {};

  auto inner = window.inner_size();
  if (!inner) return std::unexpected(inner.error());
  auto outer = window.outer_size();
  if (!outer) return std::unexpected(outer.error());

  shell::PhysicalSize wanted = *inner;
  if (requested) {
    wanted = {round_pixels(requested->width * monitor->scale_factor),
              round_pixels(requested->height * monitor->scale_factor)};
  }
  // fit_geometry gets the decorations back as outer less inner, so the current difference is
  // carried over: 1280x800 inside 1280x828 adds 28 to the wanted height.
  const shell::PhysicalSize wanted_outer{
      sat_add(wanted.width, sat_sub(outer->width, inner->width)),
      sat_add(wanted.height, sat_sub(outer->height, inner->height)),
  };

  const WorkArea work{monitor->work_origin.x, monitor->work_origin.y, monitor->work_size.width,
                      monitor->work_size.height};
  const FitResult fit = fit_geometry(work, wanted.width, wanted.height, wanted_outer.width, wanted_outer.height,
                                     monitor->scale_factor);

  // The minimum goes first, so an older, larger one is replaced before the window shrinks below
  // it.
  if (auto st = window.set_min_inner_size({fit.min_width, fit.min_height}); !st) return st;
  const shell::PhysicalSize size{fit.width, fit.height};
  if (size != *inner) {
    if (auto st = window.set_inner_size(size); !st) return st;
  }
  return window.set_outer_position({fit.x, fit.y});
}

std::optional<MonitorKey> monitor_key(const shell::Window& window) {
  std::optional<shell::Monitor> monitor;
  // The primary monitor is asked only if this yields nothing, whether through an error or an empty
  // answer.
  if (auto current = window.current_monitor(); current) monitor = *current;
  if (!monitor) {
    if (auto primary = window.primary_monitor(); primary) monitor = *primary;
  }
  if (!monitor) return std::nullopt;
  return MonitorKey{
      .x = monitor->work_origin.x,
      .y = monitor->work_origin.y,
      .width = monitor->work_size.width,
      .height = monitor->work_size.height,
      .scale_factor = monitor->scale_factor,
  };
}

Status resize_to_fit(shell::Window& window, double width, double height) {
  const auto valid = [](double v) { return std::isfinite(v) && v > 0; };
  // Comes before the maximised check in fit_window, so a bad size fails on a maximised window too.
  if (!valid(width) || !valid(height)) return fail(kInvalidSize);
  return fit_window(window, LogicalSize{width, height});
}

}  // namespace vorlix::window_fit
