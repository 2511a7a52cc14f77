#pragma once
// The MIME type of a served file: what its bytes say first, then its name.

#include <optional>
#include <string_view>

namespace vorlix::embedded_assets::detail {

// A type recognised from the content's signature; nothing for plain or unknown text.
std::optional<std::string_view> sniff(std::string_view bytes);

// The type the path's extension names; "text/html" for any other extension and for none.
std::string_view type_by_extension(std::string_view path);

// Sniffs unless the requested path ends in ".svg" (an SVG may open like any XML document),
// then falls back to the requested path's extension.
std::string_view mime_type_for(std::string_view requested_path, std::string_view bytes);

}  // namespace vorlix::embedded_assets::detail
