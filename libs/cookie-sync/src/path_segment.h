#pragma once
// Ids placed into cloud URL paths. Internal.

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::cookie_sync::detail {

// The id as one path segment: every byte but the unreserved ones percent-encoded, so
// '/', '?', '#' and '%' stay inside the segment. Nothing for "", "." and "..", which
// the client library or the server would read as another path.
std::optional<std::string> path_segment(std::string_view id);

// The base with every trailing '/' removed.
std::string trim_base(std::string_view base);

}  // namespace vorlix::cookie_sync::detail
