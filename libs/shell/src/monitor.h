#pragma once
// Monitors as GDK reports them, converted to physical pixels.

#include <gdk/gdk.h>

#include <optional>

#include "vorlix/shell/window.h"

namespace vorlix::shell::detail {

// The monitor's work area (GDK falls back to its geometry when the desktop publishes
// none) times its scale factor.
Monitor monitor_from(GdkMonitor* monitor);

// The primary monitor, or the first one when none is marked primary (as under Xvfb).
std::optional<Monitor> primary_monitor(GdkDisplay* display);

}  // namespace vorlix::shell::detail
