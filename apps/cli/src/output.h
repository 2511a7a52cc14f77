#pragma once
// The one way this program writes a JSON value: two spaces per level, one member or
// element per line, `"key": value`, [] and {} when empty, object keys in byte order
// at every level, UTF-8 as it is (only quotes, backslashes and control characters
// escaped), integers in plain decimal, and floating-point numbers in the shortest form
// that reads back to the same value, always with a decimal point or an exponent
// (1000.0, 0.00001, 1e-6, 1e21, 1.5e16). Every control character (U+0000 to U+001F,
// DEL and U+0080 to U+009F) is escaped, so a page's words in a value never act on the
// terminal that shows them.

#include <string>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::cli {

// No newline at the end.
std::string pretty_json(const json::Json& value);

// One floating-point number as pretty_json writes it; "null" when it is not finite.
std::string float_text(double value);

// Words from outside the program (a page's error text, an app's reply) as a terminal
// shows them without acting on them: each control character written as its JSON
// escape ("\n", "\t", "\u001b", "\u009b"), so an escape sequence does not act and a
// line break does not start a line of its own; bytes that are not UTF-8 become U+FFFD.
std::string visible_text(std::string_view text);

}  // namespace vorlix::cli
