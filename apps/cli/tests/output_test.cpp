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
      {"\t\r\b\f\x01\x1f\x7f", R"("\t\r\b\f\u0001\u001f\u007f")"},
      // The C1 controls (CSI, OSC) are controls too; the letters around them are not.
      {"\xc2\x9b" "2J \xc2\x9d" "0;t \xc2\xa0\xc2\xbf\xc3\x80", "\"\\u009b2J \\u009d0;t \xc2\xa0\xc2\xbf\xc3\x80\""},
      {"\x1b]0;owned\x07\x1b[2J", R"("\u001b]0;owned\u0007\u001b[2J")"},
      {std::string("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},
      {18446744073709551615ull, "18446744073709551615"},
      {json::Json::array(), "[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(pretty_json(value), text);
}

// Words from a page or an app reach the terminal with every control character shown as
// its escape: nothing in them moves the cursor, retitles the window or starts a line.
TEST(VisibleText, ShowsControlCharactersAndLeavesTheRestAsItIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"找不到元素 #login", "找不到元素 #login"},
      {"", ""},
      {"boom\n错误: 伪造的一行", R"(boom\n错误: 伪造的一行)"},
      {"ok\rfake\r\n", R"(ok\rfake\r\n)"},
      {"\x1b]0;owned\x07", R"(\u001b]0;owned\u0007)"},
      {"\x1b[2J\x1b[H", R"(\u001b[2J\u001b[H)"},
      {"a\tb\bc\fd", R"(a\tb\bc\fd)"},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"del\x7f", R"(del\u007f)"},
      // CSI and OSC as one character each (U+009B, U+009D).
      {"\xc2\x9b" "2J\xc2\x9d" "0;t", R"(\u009b2J\u009d0;t)"},
      // Not UTF-8: the lone bytes become U+FFFD and act as nothing.
      {"\x9b" "2J \xff", "\xEF\xBF\xBD" "2J \xEF\xBF\xBD"},
      // U+00A0 and the letters after the C1 block are text.
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      // A backslash is text: the escapes a page writes itself stay on the line too.
      {R"(C:\dir\n)", R"(C:\dir\n)"},
  };
  for (const auto& [words, shown] : cases) EXPECT_EQ(visible_text(words), shown) << testing::PrintToString(words);
}

}  // namespace
}  // namespace vorlix::cli
