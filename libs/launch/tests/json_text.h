#pragma once

#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::launch::test_support {

// The JSON value a test writes as text; the text is the test's own, so it always parses.
inline json::Json J(std::string_view text) { return json::parse(text).value(); }

}  // namespace vorlix::launch::test_support
