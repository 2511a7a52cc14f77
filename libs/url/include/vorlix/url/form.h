#pragma once
// Query strings read as application/x-www-form-urlencoded, as browsers and
// servers read a form submission.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix::url {

// Pairs in written order. Empty items between '&' are skipped; an item without '='
// has an empty value; '+' is a space; a broken percent escape stays as written.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// One name or value as a form writes it: letters, digits and "*-._" as they are, a space
// as '+', every other byte as "%XX".
std::string form_encode(std::string_view text);

// `url` with name=value added at the end of its query (before any fragment), written as
// a form writes it; nothing when `url` is not an absolute URL.
std::optional<std::string> append_query_pair(std::string_view url, std::string_view name, std::string_view value);

}  // namespace vorlix::url
