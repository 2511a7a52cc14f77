#pragma once
// Ids placed into cloud URL paths. Internal.

#include <string_view>

namespace vorlix::cookie_sync::detail {

// Whether the id can name one resource: the cloud client keeps any id inside its path
// segment, but "", "." and ".." would still name the collection or the one above it.
bool is_resource_id(std::string_view id);

}  // namespace vorlix::cookie_sync::detail
