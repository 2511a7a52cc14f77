/*
 * Checks how a JSON value becomes a typed record and how an object's members are put in key order.
 * A four-field table drives read_record, and outcome() flattens the record or the error into one
 * line, so each case is a plain text comparison. Every text is read under both member orders,
 * which pins down which of several faults is reported as well as its wording.
 */
#include "vorlix/json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::json {
namespace {

// The members cover four kinds of reading: a plain string, an integer with a 16-bit range, a value
// that null leaves unset, and a list that may be absent.
struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> user;
  std::vector<std::string> tags;
};

// host and port are required; tags has a default, so the array form may leave it off.
constexpr std::array<FieldSpec<Proxy>, 4> kProxyFields = {{
    {"host", read_member<&Proxy::host, Proxy>, true, true},
    {"port", read_member<&Proxy::port, Proxy>, true, true},
    {"user", read_member<&Proxy::user, Proxy>, false, true},
    {"tags", read_member<&Proxy::tags, Proxy>, false, false},
}};

// "ok host:port:user|-:tags" or the error text.
std::string outcome(std::string_view text, MemberOrder order) {
  auto value = parse(text);
  // The prefix keeps a text the parser refused, such as one with a repeated key, apart from an
  // error of the record reader.
  if (!value) return "parse: " + value.error().message;
  auto proxy = read_record(*value, "ProxyConfig", kProxyFields, order);
  if (!proxy) return proxy.error().message;
  std::string out = "ok " + proxy->host + ":" + std::to_string(proxy->port) + ":" + proxy->user.value_or("-") + ":";
  // Each tag carries its own comma, so ["a","b"] ends the line as "a,b," and an empty or absent
  // list adds nothing.
  for (const auto& tag : proxy->tags) out += tag + ",";
  return out;
}

TEST(ReadRecord, ObjectArrayAndOtherValues) {
  struct Case {
    const char* name;
    const char* text;
    std::string written;  // members met as written
    std::string by_key;   // members met in key order
  };
  // The two columns differ only for {"port":-1,"host":2}: as written, port is met first and -1 is
  // reported; in key order host comes first and 2 is reported. In array form user needs a place
  // even though an object may omit it, so ["h",80] fails while ["h",80,null] reads.
  const Case cases[] = {
      {"object, unknown keys skipped", R"({"port":8080,"extra":[1],"host":"h"})", "ok h:8080:-:", "ok h:8080:-:"},
      {"null is unset for an optional field", R"({"host":"h","port":1,"user":null})", "ok h:1:-:", "ok h:1:-:"},
      {"null is a value of the wrong type elsewhere", R"({"host":null,"port":1})",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {"absent required field after every present one", R"({"tags":[],"port":1})", "missing field `host`",
       "missing field `host`"},
      {"a bad present member wins over a missing field", R"({"port":"1"})",
       "invalid type: string \"1\", expected u16", "invalid type: string \"1\", expected u16"},
      {"the first bad member in the reading order", R"({"port":-1,"host":2})",
       "invalid value: integer `-1`, expected u16", "invalid type: integer `2`, expected a string"},
      {"a port past 16 bits is refused, not cut down", R"({"host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {"a float is no port", R"({"host":"h","port":80.0})", "invalid type: floating point `80`, expected u16",
       "invalid type: floating point `80`, expected u16"},
      {"array by position", R"(["h",80,"u",["a","b"]])", "ok h:80:u:a,b,", "ok h:80:u:a,b,"},
      {"array without the defaulted last field", R"(["h",80,null])", "ok h:80:-:", "ok h:80:-:"},
      {"array short of a needed field", R"(["h",80])", "invalid length 2, expected struct ProxyConfig with 4 elements",
       "invalid length 2, expected struct ProxyConfig with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct ProxyConfig with 4 elements",
       "invalid length 0, expected struct ProxyConfig with 4 elements"},
      {"array too long", R"(["h",80,null,[],1])", "invalid length 5, expected fewer elements in array",
       "invalid length 5, expected fewer elements in array"},
      {"a bad value before the array's extra elements", R"(["h","80",null,[],1])",
       "invalid type: string \"80\", expected u16", "invalid type: string \"80\", expected u16"},
      {"no record", R"("h:80")", "invalid type: string \"h:80\", expected struct ProxyConfig",
       "invalid type: string \"h:80\", expected struct ProxyConfig"},
      {"a repeated key is refused by the parser", R"({"host":"a","host":"b","port":1})",
       "parse: duplicate field `host` at line 1 column 18", "parse: duplicate field `host` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, MemberOrder::written), c.written) << c.name;
    EXPECT_EQ(outcome(c.text, MemberOrder::by_key), c.by_key) << c.name;
  }
}

TEST(InKeyOrder, SortsOneLevel) {
  auto value = parse(R"({"b":{"z":1,"a":2},"a":[3]})");
  ASSERT_TRUE(value);
  // Only the outer keys move: a now precedes b, while z stays before a inside b.
  EXPECT_EQ(in_key_order(*value).dump(), R"({"a":[3],"b":{"z":1,"a":2}})");
  // An array keeps its element order; sorting would give [1,2].
  EXPECT_EQ(in_key_order(Json::array({2, 1})).dump(), "[2,1]");
}

}  // namespace
}  // namespace vorlix::json
