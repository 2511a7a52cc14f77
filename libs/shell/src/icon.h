#pragma once
// Turning an in-memory RGBA icon into the images GTK and the tray take.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "gobject_ptr.h"
#include "vorlix/error/error.h"
#include "vorlix/shell/context.h"

namespace vorlix::shell::detail {

// A new pixbuf holding a copy of the pixels; fails when the pixel data does not
// match width × height × 4.
Result<GObjectPtr<GdkPixbuf>> pixbuf_from(const Icon& icon);

Status write_png(const Icon& icon, const std::filesystem::path& file);

}  // namespace vorlix::shell::detail
