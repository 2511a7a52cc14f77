/*
 * Scales GDK's logical work area to physical pixels and picks a display's main monitor, giving
 * nullopt when the display has none.
 */
#include "monitor.h"

namespace vorlix::shell::detail {

Monitor monitor_from(GdkMonitor* monitor) {
  // Origin and size share this factor: a 1920×1040 area at scale 2 becomes 3840×2080.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // May be null, and a string must not be built from that.
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{
      .name = model ? model : "",
      .work_origin = {area.x * scale, area.y * scale},
      .work_size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
      .scale_factor = static_cast<double>(scale),
  };
}

std::optional<Monitor> primary_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return monitor_from(monitor);
}

}  // namespace vorlix::shell::detail
