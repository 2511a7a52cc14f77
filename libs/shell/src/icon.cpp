/*
 * Checks that RGBA bytes fill the stated dimensions, wraps them in a pixbuf and can encode that
 * pixbuf to a PNG file, with failures returned as errors.
 */
#include "icon.h"

#include <string>

namespace vorlix::shell::detail {

Result<GObjectPtr<GdkPixbuf>> pixbuf_from(const Icon& icon) {
  // Computed in size_t, four bytes a pixel: a 32×32 icon must bring exactly 4096 bytes.
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) {
    return fail("icon: " + std::to_string(icon.rgba.size()) + " bytes do not make a " + std::to_string(icon.width) +
                "x" + std::to_string(icon.height) + " RGBA image");
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  // The pixbuf holds its own reference to the bytes, so only the local one ends here.
  g_bytes_unref(bytes);
  return pixbuf;
}

Status write_png(const Icon& icon, const std::filesystem::path& file) {
  auto pixbuf = pixbuf_from(icon);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf->get(), file.c_str(), "png", &error, nullptr);
  if (!saved) {
    // GLib fills the error only on failure; its text is copied before being freed.
    std::string message = "icon: cannot write " + file.string() + ": " + error->message;
    g_error_free(error);
    return fail(std::move(message));
  }
  return {};
}

}  // namespace vorlix::shell::detail
