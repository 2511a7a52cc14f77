#pragma once
// Trimming and splitting at Unicode White_Space in UTF-8 text (blank, tab, CR, LF,
// U+00A0, U+3000 and the rest of the property). Bytes that are not well-formed UTF-8
// are never whitespace.

#include <string_view>
#include <vector>

namespace vorlix::text {

bool is_white_space(char32_t c);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// The pieces between runs of whitespace; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The first piece of `rest` as split_whitespace cuts it, taken off with the whitespace
// before it; empty once no piece is left. Walks a text's pieces without holding them.
std::string_view take_piece(std::string_view& rest);

}  // namespace vorlix::text
