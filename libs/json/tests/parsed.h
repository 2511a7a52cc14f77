#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::json {

// The value of a JSON text a test states; a text that does not parse fails the test and
// reads as null.
inline Json parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error().message;
  return value ? *value : Json();
}

}  // namespace vorlix::json
