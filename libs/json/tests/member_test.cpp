#include <gtest/gtest.h>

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
  EXPECT_TRUE(member_or_null(member_or_null(member_or_null(tree, "frame"), "frame"), "url").is_null());
  EXPECT_TRUE(member_or_null(member_or_null(parsed(R"({"frameTree":[1]})"), "frameTree"), "frame").is_null());
}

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
    const Json record = parsed(std::string(R"({"n":)") + c.value + "}");
    EXPECT_EQ(port_member(record, "n"), c.port) << c.value;
    EXPECT_EQ(pid_member(record, "n"), c.pid) << c.value;
  }
  EXPECT_EQ(port_member(parsed("{}"), "n"), std::nullopt);
  EXPECT_EQ(pid_member(parsed("[1]"), "n"), std::nullopt);
}

}  // namespace
}  // namespace vorlix::json
