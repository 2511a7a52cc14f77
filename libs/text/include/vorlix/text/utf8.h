#pragma once
// UTF-8 as the strict readers define it: no overlong forms, no surrogates, nothing
// above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::text {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The well-formed sequence at the start of `text`, or nothing (empty text, a stray
// continuation byte, a cut-off or ill-formed sequence).
std::optional<Utf8Char> decode_utf8(std::string_view text);

bool valid_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD, as
// browsers decode a page.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorlix::text
