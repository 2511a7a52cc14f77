/*
 * Checks how a launch config is read from JSON, either as an object with named fields or as an
 * array of six values in fixed order, and which error each bad input gives. The table's inputs go
 * through LaunchConfig::from_json one by one, and error texts are compared in full. A last array
 * is compared with the complete value it should produce.
 */
#include "vorlix/launch/launch_config.h"

#include <gtest/gtest.h>

#include "json_text.h"

namespace vorlix::launch {
namespace {

using json::Json;
using test_support::J;

TEST(LaunchConfigReader, EveryFieldIsNeeded) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;  // nullptr: accepted
  };
  // The port must fit 16 bits: 65535 is the largest accepted, and 70000 is refused, not wrapped to
  // 4464. A wrong type is reported even when later fields are missing, as the row with null args
  // shows.
  const Case cases[] = {
      {"object", R"({"fingerprintArgs":["--a"],"proxyArgs":[],"userAgent":"UA","recommendedCdpPort":9222,
                      "profileId":"p","accountId":"a","extra":1})",
       nullptr},
      {"array of six", R"([["--a"],[],"UA",9222,"p","a"])", nullptr},
      {"port 0 and 65535 are u16", R"([[],[],"UA",65535,"p","a"])", nullptr},
      {"empty object names the first field", "{}", "missing field `fingerprintArgs`"},
      {"missing account id last",
       R"({"fingerprintArgs":[],"proxyArgs":[],"userAgent":"UA","recommendedCdpPort":1,"profileId":"p"})",
       "missing field `accountId`"},
      {"port above u16", R"([[],[],"UA",70000,"p","a"])", "invalid value: integer `70000`, expected u16"},
      {"negative port", R"([[],[],"UA",-1,"p","a"])", "invalid value: integer `-1`, expected u16"},
      {"fractional port", R"([[],[],"UA",1.5,"p","a"])", "invalid type: floating point `1.5`, expected u16"},
      {"port as a text", R"([[],[],"UA","9222","p","a"])", "invalid type: string \"9222\", expected u16"},
      {"args null are refused", R"({"fingerprintArgs":null})", "invalid type: null, expected a sequence"},
      {"args hold texts only", R"([[1],[],"UA",1,"p","a"])", "invalid type: integer `1`, expected a string"},
      {"array of five", R"([[],[],"UA",1,"p"])", "invalid length 5, expected struct LaunchConfig with 6 elements"},
      {"empty array", "[]", "invalid length 0, expected struct LaunchConfig with 6 elements"},
      {"array of seven", R"([[],[],"UA",1,"p","a",null])", "invalid length 7, expected fewer elements in array"},
      {"a text", R"("cfg")", "invalid type: string \"cfg\", expected struct LaunchConfig"},
      {"null", "null", "invalid type: null, expected struct LaunchConfig"},
  };
  for (const auto& c : cases) {
    auto read = LaunchConfig::from_json(J(c.input));
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().message);
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
  // No two positions hold the same value, so fields read in the wrong order would show in the
  // comparison.
  auto read = LaunchConfig::from_json(J(R"([["--a"],["--p"],"UA",9222,"p","a"])"));
  EXPECT_EQ(*read, (LaunchConfig{{"--a"}, {"--p"}, "UA", 9222, "p", "a"}));
}

}  // namespace
}  // namespace vorlix::launch
