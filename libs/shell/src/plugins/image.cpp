// The image plugin: images made from pixels, encoded bytes or files, kept for the
// page under resource ids.

#include "image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <limits>
#include <memory>
#include <string>

#include "command_args.h"
#include "resource_table.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell::plugins::images {
namespace {

using json::Json;

// Takes over the GError: the text is copied out before g_error_free, so the caller must not use
// the pointer afterwards. A null error, as left by a call that fails without setting one, gives
// "unknown error".
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Copies the pixels out row by row (rows may be padded), adding an opaque alpha
// channel to images without one.
Icon icon_of(GdkPixbuf* source) {
  // Both branches leave one reference to release: g_object_ref adds one to the caller's pixbuf,
  // and gdk_pixbuf_add_alpha returns a new pixbuf. The single g_object_unref below therefore fits
  // either case. The three zeros have no effect, because FALSE turns colour substitution off.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                       : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The width is widened before multiplying: 65535 x 65535 x 4 is 17179344900, which does not fit
  // in 32 bits.
  icon.rgba.reserve(std::size_t{icon.width} * icon.height * 4);
  for (std::uint32_t row = 0; row < icon.height; ++row) {
    // Rows start at multiples of the stride, but only width x 4 bytes are copied from each. With a
    // width of 3 and a stride of 16, row 1 starts at byte 16 and gives 12 bytes, so padding never
    // reaches the result.
    const guint8* start = pixels + static_cast<std::size_t>(row) * stride;
    icon.rgba.insert(icon.rgba.end(), start, start + std::size_t{icon.width} * 4);
  }
  g_object_unref(pixbuf);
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
  // The range is tested while the values are still signed: cast first, -1 would become 4294967295.
  // Whether the pixel count fits the size is left to from_rgba.
  if (*width <= 0 || *height <= 0 || *width > 65535 || *height > 65535) {
    return args.invalid("the width and height must be from 1 to 65535");
  }
  return from_rgba(std::move(*rgba), static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height));
}

Result<Icon> decode(std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // close() must run either way; after a failed write it only reports that failure again.
  GError* close_error = nullptr;
  // Passing null after a failed write keeps close() from creating a second GError, so just the
  // error of the step that failed first is left for take_message to read and free.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  if (!written || !closed) {
    g_object_unref(loader);
    return fail("image: cannot decode the bytes: " + take_message(written ? close_error : error));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return fail("image: cannot decode the bytes: no image in them");
  }
  // The loader owns this pixbuf, so the pixels must be copied before the loader is released.
  Icon icon = icon_of(pixbuf);
  g_object_unref(loader);
  return icon;
}

Result<Icon> load(const std::filesystem::path& file) {
  GError* error = nullptr;
  // Unlike the pixbuf a loader hands out, this one belongs to the caller, so it is released here
  // once its pixels are copied.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (pixbuf == nullptr) return fail("image: cannot read " + file.string() + ": " + take_message(error));
  Icon icon = icon_of(pixbuf);
  g_object_unref(pixbuf);
  return icon;
}

Result<Icon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // The byte count must match exactly: a 2x3 image needs 2 x 3 x 4 = 24 bytes, and 23 or 25 are
  // refused. A zero side is refused by itself, since an empty buffer would otherwise match it.
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return fail("image: " + std::to_string(rgba.size()) + " bytes do not make a " + std::to_string(width) + "x" +
                std::to_string(height) + " RGBA image");
  }
  return Icon{width, height, std::move(rgba)};
}

Result<Icon> image_from(const Json& value, std::string_view what) {
  const std::string name(what);
  if (value.is_number_unsigned()) {
    const auto rid = value.get<std::uint64_t>();
    // The number is compared with the largest Rid before the cast, because a larger one would wrap
    // and could name some other resource.
    auto image = rid <= std::numeric_limits<ResourceTable::Rid>::max()
                     ? ResourceTable::instance().get<Icon>(static_cast<ResourceTable::Rid>(rid))
                     : nullptr;
    if (!image) return fail(name + ": resource id " + std::to_string(rid) + " is not an image");
    // Returns a copy of the pixels, so the result does not depend on the stored image staying in
    // the table.
    return *image;
  }
  if (value.is_string()) return load(value.get<std::string>());
  if (value.is_array() || value.is_binary()) {
    auto bytes = bytes_from(value, name);
    if (!bytes) return std::unexpected(bytes.error());
    return decode(*bytes);
  }
  // The argument's name stands where a command name usually does, so errors about a missing or
  // wrong field speak of this argument.
  if (value.is_object()) return rgba_image(CommandArgs(name, value));
  return fail(name + " must be an image (a resource id, bytes, a path or RGBA pixels), not " +
              json::describe_unexpected(value));
}

}  // namespace vorlix::shell::plugins::images

namespace vorlix::shell {
namespace {

using json::Json;
using plugins::answer;
using plugins::CommandArgs;
using plugins::ResourceTable;

// Moves the pixels into a shared Icon and answers the id the table gives it. The commands below
// call it only after the image was made, so a failed command adds nothing to the table.
Json stored(Icon icon) { return ResourceTable::instance().add(std::make_shared<Icon>(std::move(icon))); }

Result<Json> new_image(const CommandArgs& args) {
  auto icon = plugins::images::rgba_image(args);
  if (!icon) return std::unexpected(icon.error());
  return stored(std::move(*icon));
}

Result<Json> from_bytes(const CommandArgs& args) {
  auto bytes = args.bytes("bytes");
  if (!bytes) return std::unexpected(bytes.error());
  auto icon = plugins::images::decode(*bytes);
  if (!icon) return std::unexpected(icon.error());
  return stored(std::move(*icon));
}

Result<Json> from_path(const CommandArgs& args) {
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto icon = plugins::images::load(*path);
  if (!icon) return std::unexpected(icon.error());
  return stored(std::move(*icon));
}

// Hands out shared ownership rather than a plain reference, so the image stays alive while a
// command reads it.
Result<std::shared_ptr<Icon>> image_of(const CommandArgs& args) {
  auto rid = args.rid();
  if (!rid) return std::unexpected(rid.error());
  auto icon = ResourceTable::instance().get<Icon>(*rid);
  if (!icon) return args.invalid("resource id " + std::to_string(*rid) + " is not an image");
  return icon;
}

template <class Body>
PluginCommand command(std::string name, Body body) {
  // The closure owns the name and body, as it is kept in the registry after this function returns.
  // Success and failure both reach the page through answer.
  return [name = std::move(name), body](App&, Invoke& call) { answer(call, body(CommandArgs(name, call.payload))); };
}

}  // namespace

void register_image_plugin(PluginRegistry& registry) {
  registry.add("plugin:image|new", command("new", new_image));
  registry.add("plugin:image|from_bytes", command("from_bytes", from_bytes));
  registry.add("plugin:image|from_path", command("from_path", from_path));
  registry.add("plugin:image|rgba", command("rgba", [](const CommandArgs& args) -> Result<Json> {
                 auto icon = image_of(args);
                 if (!icon) return std::unexpected(icon.error());
                 // The pixels are a flat list without dimensions; the page gets those from the
                 // size command.
                 return Json((*icon)->rgba);
               }));
  registry.add("plugin:image|size", command("size", [](const CommandArgs& args) -> Result<Json> {
                 auto icon = image_of(args);
                 if (!icon) return std::unexpected(icon.error());
                 return Json{{"width", (*icon)->width}, {"height", (*icon)->height}};
               }));
}

}  // namespace vorlix::shell
