#include "output.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorlix::cli {
namespace {

TEST(FloatText, ShortestRoundTripWithAPointOrAnExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1000.0, "1000.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {9223372036854775808.0, "9.223372036854776e18"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(float_text(value), text);
    if (std::isfinite(value)) {
      EXPECT_EQ(std::strtod(float_text(value).c_str(), nullptr), value) << text;
    }
  }
}

TEST(PrettyJson, KeysInByteOrderAtEveryLevel) {
  json::Json value = json::Json::object();
  value["b"] = json::Json::array({1, 2.0, "x"});
  value["a"] = json::Json::object();
  value["é"] = true;
  value["B"] = nullptr;
  value["nested"] = {{"z", json::Json::array()}, {"y", {{"k", -1}}}};
  EXPECT_EQ(pretty_json(value),
            "{\n"
            "  \"B\": null,\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"y\": {\n"
            "      \"k\": -1\n"
            "    },\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"é\": true\n"
            "}");
}

TEST(PrettyJson, EscapesOnlyQuotesBackslashesAndControls) {
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {"用法:\n  x", R"("用法:\n  x")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\t\r\b\f\x01\x1f\x7f", "\"\\t\\r\\b\\f\\u0001\\u001f\x7f\""},
      {std::string("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},
      {18446744073709551615ull, "18446744073709551615"},
      {json::Json::array(), "[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(pretty_json(value), text);
}

}  // namespace
}  // namespace vorlix::cli
