/*
 * Checks an id by whole-string comparison, so "a/.." and "..." pass.
 */
#include "path_segment.h"

namespace vorlix::cookie_sync::detail {

bool is_resource_id(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

}  // namespace vorlix::cookie_sync::detail
