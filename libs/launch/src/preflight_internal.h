#pragma once
// Small helpers the launch engine's source files share.

#include <string_view>

namespace vorlix::launch::detail {

inline std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

}  // namespace vorlix::launch::detail
