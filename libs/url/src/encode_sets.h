#pragma once
// The percent-encode sets the URL parser applies to each part of a link, as browsers
// do. Every set escapes controls and non-ASCII bytes; each later one adds characters.

#include "vorlix/text/percent.h"

namespace vorlix::url::detail {

inline constexpr text::PercentSet kC0ControlSet{};
inline constexpr text::PercentSet kFragmentSet = kC0ControlSet.plus(" \"<>`");
inline constexpr text::PercentSet kQuerySet = kC0ControlSet.plus(" \"#<>");
inline constexpr text::PercentSet kSpecialQuerySet = kQuerySet.plus("'");
inline constexpr text::PercentSet kPathSet = kQuerySet.plus("?^`{}");
inline constexpr text::PercentSet kUserinfoSet = kPathSet.plus("/:;=@[\\]^|");

}  // namespace vorlix::url::detail
