// The cookie-set rules (reading the browser's reply, difference, what a browser accepts
// back, whether a restore took) and the decoding of a cloud snapshot.

#include "vorlix/cookie_sync/jar.h"
#include "vorlix/cookie_sync/restore.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace vorlix::cookie_sync {
namespace {

using Json = json::Json;

// In milliseconds, while cookie expiries are in seconds, so the restore checks divide it by 1000;
// being a whole multiple, it gives exactly 1700000000.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Path, expiry and flags stay unset, so a test changes just the field it is about. Two cookies
// made here with the same name and domain share an identity even if their values differ.
CookieRecord cookie(std::string name, std::string value, std::string domain = ".a.test") {
  CookieRecord c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  return c;
}

// A browser may report any number as an expiry: positive values are truncated toward
// zero, values past the signed 64-bit range saturate, the rest make a session cookie.
TEST(CookieSets, ParseCookiesExpiryRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    const char* expires;
    std::optional<std::int64_t> parsed;
  };
  // The sign is judged before truncation: 0.5 is positive and becomes a present expiry of 0, while
  // a plain 0 leaves the expiry unset.
  const Case cases[] = {
      {"fraction", "86400.9", 86400},
      {"below one second", "0.5", 0},
      {"zero", "0", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"largest signed integer", "9223372036854775807", kMax},
      {"unsigned past the signed range", "9223372036854775808", kMax},
      {"largest unsigned integer", "18446744073709551615", kMax},
      {"double at 2^63", "9.223372036854775808e18", kMax},
      {"huge double", "1e300", kMax},
  };
  for (const auto& c : cases) {
    // The number is spliced in as raw JSON text, so the parser picks signed, unsigned or floating
    // storage by itself and each of those conversions is exercised.
    auto parsed = parse_cookies(
        Json::parse(std::string(R"([{"name":"a","value":"1","domain":".a.test","path":"/","expires":)") + c.expires + "}]"));
    ASSERT_TRUE(parsed) << c.name;
    ASSERT_EQ(parsed->first.size(), 1u) << c.name;
    EXPECT_EQ(parsed->first[0].expires, c.parsed) << c.name;
  }
}

TEST(CookieSets, ParseDiffRestorableAndMatch) {
  // Two of the four cookies are kept, a and b, and the other two are counted in `second`. A null
  // partitionKey is enough to set a cookie aside here, whereas decode_snapshot_cookies accepts it.
  auto parsed = parse_cookies(Json::parse(R"([
    {"name":"a","value":"1","domain":".a.test","path":"/","expires":-1},
    {"name":"p","value":"1","domain":".a.test","path":"/","partitionKey":null},
    {"name":"q","value":"1","domain":".a.test","path":"/","partitionKeyOpaque":true},
    {"name":"b","value":"2","domain":".a.test","path":"/","expires":2.9}])"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->second, 2u);
  ASSERT_EQ(parsed->first.size(), 2u);
  EXPECT_FALSE(parsed->first[0].expires);
  EXPECT_EQ(parsed->first[1].expires, 2);
  // One element without its required members fails the whole reply instead of being skipped.
  EXPECT_EQ(parse_cookies(Json::parse(R"([{"name":"a"}])")).error().message, "Cookie格式异常");

  auto a = cookie("a", "1");
  auto a_expired_minus = a;
  a_expired_minus.expires = -1;
  auto a_http = a;
  a_http.http_only = false;
  auto a_http_true = a;
  a_http_true.http_only = true;
  // An expiry of -1 compares equal to an unset one, and below an http_only of false equals an
  // unset flag. between() is stricter and reports that same flag difference as a change.
  EXPECT_TRUE(diff_empty(cookie_diff({a_expired_minus}, {a})));
  EXPECT_TRUE(diff_empty(cookie_diff({a}, {a_http})));
  EXPECT_EQ(cookie_diff({a}, {a_http_true}).changed.size(), 1u);
  // The path is part of a cookie's identity, so a new path shows up as one addition and one
  // removal, not as a change.
  auto moved = a;
  moved.path = "/x";
  auto d = cookie_diff({a}, {moved});
  EXPECT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.removed.size(), 1u);

  // SameSite None without secure is dropped, and so is an expiry equal to the current second. An
  // expiry of 0 is kept, which leaves z and a in input order.
  auto none_insecure = cookie("n", "1");
  none_insecure.same_site = SameSite::None;
  auto zero = cookie("z", "1");
  zero.expires = 0;
  auto past = cookie("p", "1");
  past.expires = kNow / 1000;
  auto kept = restorable_cookies({none_insecure, zero, past, a}, kNow);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "z");

  auto b = cookie("b", "2");
  // Both jars hold two entries, so comparing sizes is not enough, and each a on the left has a
  // match on the right. The swapped call below covers the opposite direction.
  EXPECT_FALSE(restored_matches({a, a}, {a, b})) << "a jar missing a cookie is never confirmed";
  EXPECT_FALSE(restored_matches({a, b}, {a, a}));
  EXPECT_TRUE(restored_matches({a, b}, {b, a}));
  EXPECT_TRUE(restored_matches({}, {}));
  EXPECT_FALSE(restored_matches({a}, {cookie("a", "other")}));
}

// --- Partitioned cookies in a snapshot ---

TEST(Snapshot, EveryPartitionMarkerIsRefusedAndOnlyThose) {
  constexpr char kRefused[] = "当前客户端不能完整处理分区 Cookie，已保留本地会话并停止替换与上传，请升级客户端";
  struct Case {
    const char* member;
    const char* value;  // JSON
    bool partitioned;
  };
  // A key member refuses on any value but null, even false. The flag members let just false and
  // null through, so 0, an empty string and the string "false" all refuse.
  const Case cases[] = {
      {"partitionKey", R"({"topLevelSite":"https://a.test","hasCrossSiteAncestor":false})", true},
      {"partitionKey", R"("https://a.test")", true},
      {"partitionKey", "false", true},
      {"partitionKey", "null", false},
      {"partition_key", R"("https://a.test")", true},
      {"partition_key", "null", false},
      {"partitionKeyOpaque", "true", true},
      {"partitionKeyOpaque", "false", false},
      {"partitionKeyOpaque", "null", false},
      {"partitionKeyOpaque", R"("yes")", true},
      {"partitionKeyOpaque", "0", true},
      {"partition_key_opaque", "true", true},
      {"partition_key_opaque", "false", false},
      {"partition_key_opaque", R"("x")", true},
      {"partitioned", "true", true},
      {"partitioned", "false", false},
      {"partitioned", "null", false},
      {"partitioned", R"("")", true},
      {"partitioned", R"("false")", true},
      {"partitioned", "1", true},
  };
  for (const auto& c : cases) {
    // This element decodes without the marker, so a refusal can come only from the member added
    // next.
    auto element = Json::parse(R"({"name":"a","value":"1","domain":".a.test","path":"/"})");
    element[c.member] = Json::parse(c.value);
    // The ordinary cookie comes first, so a marker on a later element must still refuse the whole
    // snapshot rather than return the cookies before it.
    auto decoded = decode_snapshot_cookies(Json::array({Json::parse(R"({"name":"b","value":"2","domain":".a.test"})"), element}));
    if (c.partitioned) {
      ASSERT_FALSE(decoded) << c.member << "=" << c.value;
      EXPECT_EQ(decoded.error().message, kRefused) << c.member << "=" << c.value;
    } else {
      ASSERT_TRUE(decoded) << c.member << "=" << c.value << ": " << decoded.error().message;
      EXPECT_EQ(decoded->size(), 2u) << c.member << "=" << c.value;
    }
  }
  // A default Json is null and is rejected as malformed, while an empty array is a valid snapshot
  // holding no cookies.
  EXPECT_EQ(decode_snapshot_cookies(Json()).error().message, "完整 Cookie 快照格式无效");
  EXPECT_EQ(decode_snapshot_cookies(Json::array())->size(), 0u);
}

}  // namespace
}  // namespace vorlix::cookie_sync
