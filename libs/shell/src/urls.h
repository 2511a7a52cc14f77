#pragma once
// Reading addresses: the origin a page was loaded from (which decides what the page
// may reach) and the deep links among the program's arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::shell::detail {

// "scheme://host[:port]" with scheme and host lower-cased; nullopt for addresses
// without a host (about:blank, data: URLs) or that do not parse.
std::optional<std::string> origin_of(std::string_view uri);

// Whether `uri` belongs to the app's own origin (vorlix://localhost).
bool is_app_origin(std::string_view uri);

// The arguments after the program path that parse as URLs of one of `schemes`
// (compared without case), in their given order and spelling.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace vorlix::shell::detail
