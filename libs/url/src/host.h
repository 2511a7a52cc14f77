#pragma once
// The host part of a URL, serialised as a browser shows it.

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::url::detail {

// `special` picks the domain rules (decoded, lower-cased, IPv4 forms folded);
// otherwise the host is opaque and kept as written apart from escaping controls.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace vorlix::url::detail
