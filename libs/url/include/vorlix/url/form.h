#pragma once
// Query strings read as application/x-www-form-urlencoded, as browsers and
// servers read a form submission.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix::url {

// Pairs in written order. Empty items between '&' are skipped; an item without '='
// has an empty value; '+' is a space; a broken percent escape stays as written.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace vorlix::url
