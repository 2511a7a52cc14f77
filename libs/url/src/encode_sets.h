#pragma once
// Percent-encoding as the URL parser applies it to each part of a link.

#include <string>
#include <string_view>

namespace vorlix::url::detail {

// Each set holds the bytes its part of a URL must escape; every set includes
// controls and non-ASCII bytes, and each later one adds characters.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

void append_encoded(std::string& out, char c, EncodeSet set);
std::string encode(std::string_view text, EncodeSet set);

// Decodes "%XX"; a '%' not followed by two hex digits is kept as written.
std::string percent_decode(std::string_view text);

bool is_ascii_hex(char c);
bool is_ascii_alpha(char c);
bool is_ascii_digit(char c);
char to_ascii_lower(char c);

}  // namespace vorlix::url::detail
