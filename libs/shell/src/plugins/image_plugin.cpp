// The image plugin: images made from pixels, encoded bytes or files, kept for the
// page under resource ids.

#include "image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

#include "../gobject_ptr.h"
#include "app_tables.h"
#include "command_args.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins::images {
namespace {

using detail::GObjectPtr;
using json::Json;

// Frees the error after copying its text, so it may be called once per GError. It accepts null,
// for calls that fail without giving a reason.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Copies the pixels out row by row (rows may be padded), adding an opaque alpha
// channel to images without one.
Icon icon_of(GdkPixbuf* source) {
  // A pixbuf with alpha belongs to the caller and is only shared, while gdk_pixbuf_add_alpha
  // returns a new one that is adopted. Swapping the two would release the caller's pixbuf too
  // early or leak the new one.
  const auto pixbuf = gdk_pixbuf_get_has_alpha(source)
                          ? GObjectPtr<GdkPixbuf>::share(source)
                          : GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0));
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t row = 0; row < icon.height; ++row) {
    // The offset uses the stride and the copy uses the width. A 5 pixel wide row holds 20 bytes;
    // with a stride of 24, row 2 starts at byte 48 and the 4 bytes after its pixels are skipped.
    const guint8* start = pixels + static_cast<std::size_t>(row) * stride;
    icon.rgba.insert(icon.rgba.end(), start, start + std::size_t{icon.width} * 4);
  }
  return icon;
}

}  // namespace

Result<Icon> rgba_image(const CommandArgs& args) {
  auto rgba = args.bytes("rgba");
  if (!rgba) return std::unexpected(rgba.error());
  auto width = args.integer("width");
  if (!width) return std::unexpected(width.error());
  auto height = args.integer("height");
  if (!height) return std::unexpected(height.error());
  // Both bounds are needed before the casts: negative values would turn into huge unsigned ones,
  // and values above 32 bits would lose their upper part.
  if (*width <= 0 || *height <= 0 || *width > 65535 || *height > 65535) {
    return args.invalid("the width and height must be from 1 to 65535");
  }
  return from_rgba(std::move(*rgba), static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height));
}

Result<Icon> decode(std::span<const std::uint8_t> bytes) {
  const auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // close() must run either way; after a failed write it only reports that failure again.
  GError* close_error = nullptr;
  // With a null error pointer after a failed write, close() has nowhere to put another GError. The
  // choice between close_error and error below follows the same flag, so the message comes from
  // the step that failed.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &close_error : nullptr);
  if (!written || !closed) {
    return fail("image: cannot decode the bytes: " + take_message(written ? close_error : error));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's
  if (pixbuf == nullptr) return fail("image: cannot decode the bytes: no image in them");
  // The pixels are copied while the local loader still lives; it is released only when the
  // function returns.
  return icon_of(pixbuf);
}

Result<Icon> load(const std::filesystem::path& file) {
  GError* error = nullptr;
  // The new pixbuf comes with a reference of its own, which is adopted and dropped on return. On
  // failure the pointer is null and the GError says why.
  const auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(file.c_str(), &error));
  if (!pixbuf) return fail("image: cannot read " + file.string() + ": " + take_message(error));
  return icon_of(pixbuf.get());
}

Result<Icon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // Multiplying in size_t keeps the product from wrapping at 32 bits: 32768 x 32768 x 4 is
  // 4294967296, which would become 0 there and match an empty buffer.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return fail("image: " + std::to_string(rgba.size()) + " bytes do not make a " + std::to_string(width) + "x" +
                std::to_string(height) + " RGBA image");
  }
  return Icon{width, height, std::move(rgba)};
}

Result<Icon> image_from(const ResourceTable& table, const Json& value, std::string_view what) {
  const std::string name(what);
  // Negative and fractional numbers are not unsigned, so they pass every branch and end in the
  // final error.
  if (value.is_number_unsigned()) {
    auto image = table.get<Icon>(value);
    // The id is printed as a full 64-bit number, so the message shows what the page sent.
    if (!image) return fail(name + ": resource id " + std::to_string(value.get<std::uint64_t>()) + " is not an image");
    // Copies the stored Icon, so a menu item or tray that takes it is not affected when the page
    // closes the id.
    return *image;
  }
  if (value.is_string()) return load(value.get<std::string>());
  if (value.is_array() || value.is_binary()) {
    auto bytes = bytes_from(value, name);
    if (!bytes) return std::unexpected(bytes.error());
    return decode(*bytes);
  }
  // The fields are read as if the object were a command's arguments, with the argument's name in
  // place of the command's.
  if (value.is_object()) return rgba_image(CommandArgs(name, value));
  return fail(name + " must be an image (a resource id, bytes, a path or RGBA pixels), not " +
              json::describe_unexpected(value));
}

}  // namespace vorlix::shell::plugins::images

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::CommandArgs;

// A command that makes an image from its arguments and answers its new resource id.
template <class Make>
PluginCommand making(std::string name, Make make) {
  // The tables are looked up first, so no image is decoded when they cannot be had. The Icon is
  // stored only after `make` succeeded, which means each failure returns before an id is given
  // out.
  return plugins::command(std::move(name), [make](App& app, const CommandArgs& args) -> Result<Json> {
    auto tables = plugins::tables_for(app, args);
    if (!tables) return std::unexpected(tables.error());
    auto icon = make(args);
    if (!icon) return std::unexpected(icon.error());
    return (*tables)->resources().add(std::make_shared<Icon>(std::move(*icon)));
  });
}

// Returns the Icon itself, not an id: storing it is left to `making`, which all three image-making
// commands share.
Result<Icon> from_bytes(const CommandArgs& args) {
  auto bytes = args.bytes("bytes");
  if (!bytes) return std::unexpected(bytes.error());
  return plugins::images::decode(*bytes);
}

Result<Icon> from_path(const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  return plugins::images::load(*path);
}

// A command that reads the image under its `rid` argument.
template <class Read>
PluginCommand reading(std::string name, Read read) {
  return plugins::command(std::move(name), [read](App& app, const CommandArgs& args) -> Result<Json> {
    auto tables = plugins::tables_for(app, args);
    if (!tables) return std::unexpected(tables.error());
    // The result holds a shared pointer, hence the double dereference below. It keeps the image
    // alive until `read` has built its answer.
    auto icon = plugins::resource_arg<Icon>((*tables)->resources(), args, "an image");
    if (!icon) return std::unexpected(icon.error());
    return read(**icon);
  });
}

}  // namespace

// A new command that yields an Icon fits `making`, and one that only looks at a stored image fits
// `reading`. The text after "|" is repeated as the command's name, so the two should be changed
// together.
void register_image_plugin(PluginRegistry& registry) {
  registry.add("plugin:image|new", making("new", plugins::images::rgba_image));
  registry.add("plugin:image|from_bytes", making("from_bytes", from_bytes));
  registry.add("plugin:image|from_path", making("from_path", from_path));
  registry.add("plugin:image|rgba", reading("rgba", [](const Icon& icon) { return Json(icon.rgba); }));
  registry.add("plugin:image|size", reading("size", [](const Icon& icon) {
                 return Json{{"width", icon.width}, {"height", icon.height}};
               }));
}

}  // namespace vorlix::shell
