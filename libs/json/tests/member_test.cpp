/*
 * Tests lenient reads of one member from a JSON record, where a missing key, a value of the wrong
 * kind and a record that is not an object all give an empty answer and not an error. The general
 * lookups return a pointer or a reference into the record, so reads can be chained through levels
 * that are absent. The typed lookups add a check of kind and range on top. Tables run the same
 * record through several readers to show where their answers part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/json/member.h"
#include "parsed.h"

namespace vorlix::json {
namespace {

TEST(Member, AbsentFieldsAndRecordsOfAnotherTypeReadAsNoField) {
  struct Case {
    std::string_view record;
    std::string_view key;
    std::optional<std::string_view> value;  // compact form; nothing: no field
    std::optional<std::string_view> text;
  };
  // A null member is still a field, though it has no text. Empty text and an empty key are
  // ordinary finds, and key matching is case-sensitive, so URL does not find url.
  const Case cases[] = {
      {R"({"url":"https://a.example/"})", "url", R"("https://a.example/")", "https://a.example/"},
      {R"({"url":""})", "url", R"("")", ""},
      {R"({"url":null})", "url", "null", std::nullopt},
      {R"({"port":0})", "port", "0", std::nullopt},
      {R"({"tags":["a"]})", "tags", R"(["a"])", std::nullopt},
      {R"({"url":"x"})", "URL", std::nullopt, std::nullopt},
      {R"({"":"empty key"})", "", R"("empty key")", "empty key"},
      {"{}", "url", std::nullopt, std::nullopt},
      {R"(["url"])", "url", std::nullopt, std::nullopt},
      {R"("url")", "url", std::nullopt, std::nullopt},
      {"null", "url", std::nullopt, std::nullopt},
      {"7", "url", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json record = parsed(c.record);
    const Json* value = member(record, c.key);
    // This must be an ASSERT: it ends the test when presence differs from the table, so c.value is
    // dereferenced below only when it is set.
    ASSERT_EQ(value != nullptr, c.value.has_value()) << c.record << " " << c.key;
    if (value) {
      EXPECT_EQ(dump_compact(*value), *c.value) << c.record;
    }
    EXPECT_EQ(text_member(record, c.key), c.text) << c.record << " " << c.key;
    // Absent reads as null; a present field is the record's own value, not a copy.
    const Json& or_null = member_or_null(record, c.key);
    if (value) {
      EXPECT_EQ(&or_null, value) << c.record;
    } else {
      EXPECT_TRUE(or_null.is_null()) << c.record;
    }
  }
}

TEST(Member, NestedReadsGoOnThroughMissingLevels) {
  const Json tree = parsed(R"({"frameTree":{"frame":{"url":"https://a.example/"}}})");
  EXPECT_EQ(member_or_null(member_or_null(member_or_null(tree, "frameTree"), "frame"), "url"), "https://a.example/");
  // The root has no frame key, so the first read gives null, and the two reads on that null give
  // null again.
  EXPECT_TRUE(member_or_null(member_or_null(member_or_null(tree, "frame"), "frame"), "url").is_null());
  // The parsed record is a temporary that lives to the end of the full expression, long enough for
  // the chained references into it.
  EXPECT_TRUE(member_or_null(member_or_null(parsed(R"({"frameTree":[1]})"), "frameTree"), "frame").is_null());
}

// Ports run from 1 to 65535 and pids from 1 to 4294967295. Zero is refused for both, as is a
// floating-point number, even the whole 9222.0.
TEST(Member, PortAndPidFieldsTakeOnlyTheirRange) {
  const struct {
    const char* value;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"0", std::nullopt, std::nullopt},
      {"1", 1, 1},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"4294967295", std::nullopt, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"9222.5", std::nullopt, std::nullopt},
      {"9222.0", std::nullopt, std::nullopt},
      {"\"9222\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starting from a std::string makes + a concatenation; two bare character pointers cannot be
    // added.
    const Json record = parsed(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(port_member(record, "n"), c.port) << c.value;
    EXPECT_EQ(pid_member(record, "n"), c.pid) << c.value;
  }
  EXPECT_EQ(port_member(parsed("{}"), "n"), std::nullopt);
  EXPECT_EQ(pid_member(parsed("[1]"), "n"), std::nullopt);
}

TEST(Member, FlagsAndIntegersReadOnlyTheirOwnKindAndRange) {
  // The flag is a plain bool, so false, absent and wrong kind look the same to a caller; the
  // string "true" and the number 1 do not count as true. 9223372036854775808 is one past
  // INT64_MAX, so it reads as u64 but not as i64, and INT64_MIN the other way round. 3.0 and 1e3
  // are floats and give no integer.
  const struct Case {
    std::string_view record;
    bool flag;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  } cases[] = {
      {R"({"n":true})", true, std::nullopt, std::nullopt},
      {R"({"n":false})", false, std::nullopt, std::nullopt},
      {R"({"n":"true"})", false, std::nullopt, std::nullopt},
      {R"({"n":1})", false, 1, 1u},
      {R"({"n":0})", false, 0, 0u},
      {R"({"n":-1})", false, -1, std::nullopt},
      {R"({"n":""})", false, std::nullopt, std::nullopt},
      {R"({"n":"7"})", false, std::nullopt, std::nullopt},
      {R"({"n":null})", false, std::nullopt, std::nullopt},
      {R"({"n":[true]})", false, std::nullopt, std::nullopt},
      {R"({"n":{"n":true}})", false, std::nullopt, std::nullopt},
      {R"({"n":1.5})", false, std::nullopt, std::nullopt},
      {R"({"n":3.0})", false, std::nullopt, std::nullopt},
      {R"({"n":1e3})", false, std::nullopt, std::nullopt},
      {R"({"n":9223372036854775807})", false, INT64_MAX, 9223372036854775807u},
      {R"({"n":9223372036854775808})", false, std::nullopt, 9223372036854775808u},
      {R"({"n":-9223372036854775808})", false, INT64_MIN, std::nullopt},
      {R"({"n":18446744073709551615})", false, std::nullopt, UINT64_MAX},
      {R"({"n":18446744073709551616})", false, std::nullopt, std::nullopt},
      {R"({"N":true,"m":1})", false, std::nullopt, std::nullopt},
      {"{}", false, std::nullopt, std::nullopt},
      {"[true]", false, std::nullopt, std::nullopt},
      {"true", false, std::nullopt, std::nullopt},
      {"7", false, std::nullopt, std::nullopt},
      {"null", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json record = parsed(c.record);
    EXPECT_EQ(true_member(record, "n"), c.flag) << c.record;
    EXPECT_EQ(i64_member(record, "n"), c.i64) << c.record;
    EXPECT_EQ(u64_member(record, "n"), c.u64) << c.record;
  }
  // Values built in code hold non-negative numbers as signed integers.
  const Json built = {{"zero", 0}, {"seven", std::int64_t{7}}, {"minus", std::int64_t{-7}}, {"yes", true}};
  // Here the signed storage kind must not matter: what decides is whether the value fits the
  // unsigned range.
  EXPECT_EQ(u64_member(built, "zero"), 0u);
  EXPECT_EQ(u64_member(built, "seven"), 7u);
  // A bare conversion would wrap -7 to 18446744073709551609; the reader has to give nothing.
  EXPECT_EQ(u64_member(built, "minus"), std::nullopt);
  EXPECT_EQ(i64_member(built, "minus"), -7);
  EXPECT_TRUE(true_member(built, "yes"));
}

}  // namespace
}  // namespace vorlix::json
