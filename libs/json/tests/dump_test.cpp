/*
 * Pins the exact text of the JSON writers: pretty, compact and key-sorted output, the replacement
 * of invalid UTF-8, and the wording that describes a value in an error. Values are parsed from
 * text or built in code, and one test feeds compact output back to the parser. The comparisons are
 * byte for byte, so a change of spacing, key order or number format fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorlix/json/json.h"
#include "parsed.h"

namespace vorlix::json {
namespace {

TEST(Dump, PrettyUsesTwoSpacesAndBareEmptyContainers) {
  Json value = parsed(R"({"name":"x","list":[],"obj":{},"nested":{"a":[1,2.5,null,true]}})");
  EXPECT_EQ(dump_pretty(value),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      null,\n"
            "      true\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
}

TEST(Dump, CompactKeepsInsertionOrder) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = Json::array({"s", -2});
  EXPECT_EQ(dump_compact(value), R"({"zeta":1,"alpha":["s",-2]})");
}

TEST(Dump, SortedOrdersKeysByteWiseAtEveryLevel) {
  // B (0x42) sorts before a (0x61), a before its own extension a0, and the key starting with byte
  // 0xC3 after the ASCII ones. The object inside the array must come out sorted too.
  Json value = parsed("{\"b\":{\"z\":1,\"y\":2},\"a\":[{\"d\":1,\"c\":2}],\"B\":0,\"\xc3\xa9\":1,\"a0\":3}");
  EXPECT_EQ(dump_sorted(value), "{\"B\":0,\"a\":[{\"c\":2,\"d\":1}],\"a0\":3,\"b\":{\"y\":2,\"z\":1},\"\xc3\xa9\":1}");
}

TEST(Dump, InvalidUtf8IsReplacedNotThrown) {
  Json value = Json::object();
  // Splitting the literal keeps b out of the hex escape, which would otherwise take it as one more
  // digit.
  value["k\xff"] = std::string("a\xc3") + "b";
  std::string replaced = "\xef\xbf\xbd";
  std::string expected = "{\"k" + replaced + "\":\"a" + replaced + "b\"}";
  EXPECT_EQ(dump_compact(value), expected);
  EXPECT_EQ(dump_sorted(value), expected);
  EXPECT_EQ(dump_pretty(value), "{\n  \"k" + replaced + "\": \"a" + replaced + "b\"\n}");
}

TEST(Dump, CompactTextReadsBackToTheSameValue) {
  // 18446744073709551615 is the largest unsigned 64-bit value; a round trip through a double would
  // change it.
  Json value = parsed(R"({"s":"line\n\u0001\"q\"","n":[0,-1,18446744073709551615,0.5,1e300],"o":{"":null}})");
  auto again = parse(dump_compact(value));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, value);
}

TEST(DescribeUnexpected, NamesValuesAsTheReaderDoes) {
  struct Case {
    Json value;
    std::string_view text;
  };
  // Floats are written without an exponent and 1.0 as plain 1, so the words before the number are
  // what tell it from an integer.
  const Case kCases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5u, "integer `5`"},
      {-5, "integer `-5`"},
      {1.5, "floating point `1.5`"},
      {1.0, "floating point `1`"},
      {-0.25, "floating point `-0.25`"},
      {0.1, "floating point `0.1`"},
      {1e21, "floating point `1000000000000000000000`"},
      {1e-7, "floating point `0.0000001`"},
      {"abc", "string \"abc\""},
      {"a\"b\\c\nd\te\rf\x01g\x7f", "string \"a\\\"b\\\\c\\nd\\te\\rf\\u{1}g\\u{7f}\""},
      {"\xe6\x97\xa5", "string \"\xe6\x97\xa5\""},
      {Json::array({1}), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : kCases) EXPECT_EQ(describe_unexpected(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace vorlix::json
