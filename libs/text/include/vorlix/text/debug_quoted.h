#pragma once
// The quoted form log lines and messages show a text in, so blanks and odd bytes stay
// visible: double quotes around it, and quotes, backslashes and control characters
// escaped ("a\"b\n" → "\"a\\\"b\\n\"").

#include <string>
#include <string_view>

namespace vorlix::text {

// Quotes and backslashes get a backslash; \0 \t \r \n are written so; other controls
// and invisible separators as \u{hex}; a byte that is not UTF-8 as \xHH.
std::string debug_quoted(std::string_view text);

}  // namespace vorlix::text
