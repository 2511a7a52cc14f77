#pragma once
// The one way this program writes a JSON value: two spaces per level, one member or
// element per line, `"key": value`, [] and {} when empty, object keys in byte order
// at every level, UTF-8 as it is (only quotes, backslashes and control characters
// escaped), integers in plain decimal, and floating-point numbers in the shortest form
// that reads back to the same value, always with a decimal point or an exponent
// (1000.0, 0.00001, 1e-6, 1e21, 1.5e16).

#include <string>

#include "vorlix/json/json.h"

namespace vorlix::cli {

// No newline at the end.
std::string pretty_json(const json::Json& value);

// One floating-point number as pretty_json writes it; "null" when it is not finite.
std::string float_text(double value);

}  // namespace vorlix::cli
