#pragma once
// Byte-level text helpers for request paths and pages.

#include <string>
#include <string_view>

namespace vorlix::embedded_assets::detail {

// Decodes "%XX"; a '%' not followed by two hex digits stays as written.
std::string percent_decode(std::string_view text);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

char ascii_lower(char c);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool is_ascii_space(char c);

}  // namespace vorlix::embedded_assets::detail
