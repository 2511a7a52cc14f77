#include "path_segment.h"

#include "vorlix/text/percent.h"

namespace vorlix::cookie_sync::detail {

std::optional<std::string> path_segment(std::string_view id) {
  static constexpr auto kSegment = text::PercentSet::all_but_unreserved();
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  return text::percent_encode(id, kSegment);
}

std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace vorlix::cookie_sync::detail
