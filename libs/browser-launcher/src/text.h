#pragma once
// Text helpers shared by the kind reader and the launchers: white-space trimming, the
// quoted form stderr lines show, and numbers as switches carry them.

#include <string>
#include <string_view>
#include <vector>

#include "vorlix/text/debug_quoted.h"

namespace vorlix::browser_launcher::text {

// Drops Unicode white space (ASCII blanks, NBSP, the U+2000 block, ideographic space ...)
// from both ends; bytes that are not UTF-8 are never white space.
std::string_view trim(std::string_view text);

using ::vorlix::text::debug_quoted;

// A list of texts in the same form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

// A number the way the browsers read it: the shortest decimal that reads back as the
// same value, never with an exponent, no fraction part when whole (2, 1.5, 0.0001).
std::string plain_decimal(double value);

}  // namespace vorlix::browser_launcher::text
