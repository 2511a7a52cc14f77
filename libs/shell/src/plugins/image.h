#pragma once
// Images the page creates live in the resource table as Icons (RGBA pixels). Other
// commands that take an image (tray and menu icons) read it with image_from.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "../plugin_tables.h"
#include "command_args.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/context.h"

namespace vorlix::shell::plugins::images {

// Decodes an encoded image (PNG, JPEG, ... whatever gdk-pixbuf reads).
Result<Icon> decode(std::span<const std::uint8_t> bytes);
Result<Icon> load(const std::filesystem::path& file);

// Checks that the pixels make a width × height RGBA image.
Result<Icon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// {rgba, width, height} read from a command's arguments.
Result<Icon> rgba_image(const CommandArgs& args);

// An image argument in any form the page sends: the resource id of an image in
// `table`, a list of encoded bytes, a file path, or {rgba, width, height}. `what`
// names it in errors.
Result<Icon> image_from(const detail::ResourceTable& table, const json::Json& value, std::string_view what);

}  // namespace vorlix::shell::plugins::images
