// Deltas and set digests against vectors computed apart from this code
// (tests/data/make_cookie_vectors.py writes tests/data/cookie_vectors.json).

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "vorlix/cookie_sync/delta.h"
#include "vorlix/files/files.h"
#include "test_paths.h"

namespace vorlix::cookie_sync {
namespace {

const json::Json& vectors() {
  static const json::Json loaded = [] {
    auto text = files::read_all(VORLIX_COOKIE_VECTORS);
    EXPECT_TRUE(text) << text.error().message;
    auto parsed = json::parse(text ? *text : "{}");
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? *parsed : json::Json::object();
  }();
  return loaded;
}

std::vector<CookieRecord> records(const json::Json& list) {
  auto out = records_from_value(list);
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : std::vector<CookieRecord>{};
}

TEST(CanonicalVectors, EveryValueMatchesTheIndependentWriter) {
  ASSERT_FALSE(vectors()["canonical"].empty());
  for (const auto& c : vectors()["canonical"]) {
    auto value = json::parse(c["input"].get<std::string>());
    ASSERT_TRUE(value) << c["name"];
    EXPECT_EQ(canonical(*value), c["output"].get<std::string>()) << c["name"];
  }
}

TEST(CookieVectors, CanonicalKeyAndOwnTextOfEachRecord) {
  ASSERT_FALSE(vectors()["cookies"].empty());
  for (const auto& c : vectors()["cookies"]) {
    auto record = record_from_value(c["record"]);
    ASSERT_TRUE(record) << c["name"];
    EXPECT_EQ(canonical(*record), c["canonical"].get<std::string>()) << c["name"];
    EXPECT_EQ(canonical(to_value(*record)), c["canonical"].get<std::string>()) << c["name"];
    EXPECT_EQ(identity_key(*record), c["key"].get<std::string>()) << c["name"];
    EXPECT_EQ(to_text(*record), c["text"].get<std::string>()) << c["name"];
  }
}

TEST(DigestVectors, EverySetHashesAsTheCloudHashesIt) {
  ASSERT_FALSE(vectors()["digest"].empty());
  for (const auto& c : vectors()["digest"]) {
    auto cookies = records(c["cookies"]);
    EXPECT_EQ(digest_input(cookies), c["input"].get<std::string>()) << c["name"];
    EXPECT_EQ(cookie_digest(cookies), c["digest"].get<std::string>()) << c["name"];
  }
}

TEST(BetweenVectors, EveryDeltaMatchesAndRepeatsFail) {
  ASSERT_FALSE(vectors()["between"].empty());
  for (const auto& c : vectors()["between"]) {
    auto delta = between(records(c["before"]), records(c["after"]));
    if (c["delta"].is_null()) {
      ASSERT_FALSE(delta) << c["name"];
      EXPECT_EQ(delta.error().message, kDuplicateIdentity) << c["name"];
      continue;
    }
    ASSERT_TRUE(delta) << c["name"] << ": " << delta.error().message;
    EXPECT_EQ(delta_text(*delta), c["delta"].get<std::string>()) << c["name"];
    json::Json generic = json::Json::array();
    for (const auto& entry : *delta) generic.push_back(to_value(entry));
    EXPECT_EQ(canonical(generic), c["delta"].get<std::string>()) << c["name"];
  }
}

TEST(Indexed, OrdersByKeyBytesAndRefusesRepeats) {
  const CookieRecord a{.name = "a", .value = "1", .domain = "d"};
  const CookieRecord upper{.name = "a", .value = "1", .domain = "D"};
  auto map = indexed({a, upper});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->begin()->first, R"(["D","/","a",null])");
  auto repeated = indexed({a, CookieRecord{.name = "a", .value = "2", .domain = "d"}});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "Cookie 标识重复");
}

TEST(Between, OnlyRealChangesProduceEntries) {
  const CookieRecord a{.name = "a", .value = "1", .domain = "d"};
  CookieRecord false_flag = a;
  false_flag.http_only = false;
  auto same = between({a}, {a});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  auto flag = between({a}, {false_flag});
  ASSERT_TRUE(flag);
  ASSERT_EQ(flag->size(), 1u);
  EXPECT_EQ((*flag)[0].before_hash, sha256_hex(canonical(a)));
  EXPECT_EQ((*flag)[0].after, false_flag);
}

// Random jars over names whose key texts sort apart from the fields themselves (bytes
// below the quote, escapes, non-ASCII), with adds, removals, changes and repeats, against
// the delta read off the two key-ordered maps.
TEST(Between, MatchesTheKeyOrderedMapsOnRandomJars) {
  const std::vector<std::string> names = {"a", "a!", "a ", "a\"", "a\\", "a\x01", "b", "\xc3\xa9", "", "a,b",
                                          "session-token\"quoted\"-and-long", "0123456789\x1f" "0123456789\\x"};
  std::mt19937 rng(29);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto random_jar = [&](std::size_t size) {
    std::vector<CookieRecord> jar;
    for (std::size_t i = 0; i < size; ++i) {
      CookieRecord c{.name = names[pick(names.size())], .value = std::to_string(pick(3)), .domain = names[pick(names.size())]};
      if (pick(2) == 0) c.path = "/" + names[pick(names.size())];
      if (pick(3) == 0) c.secure = pick(2) == 0;
      if (pick(4) == 0) c.value = names[pick(names.size())];
      if (pick(4) == 0) c.expires = static_cast<std::int64_t>(pick(3)) - 1;
      if (pick(4) == 0) c.http_only = pick(2) == 0;
      if (pick(4) == 0) c.same_site = pick(2) == 0 ? SameSite(SameSite::None) : SameSite(SameSite::Strict);
      jar.push_back(std::move(c));
    }
    return jar;
  };
  auto reference = [](const std::vector<CookieRecord>& before, const std::vector<CookieRecord>& after)
      -> std::optional<std::vector<CookieDeltaEntry>> {
    auto old_map = indexed(before);
    auto new_map = indexed(after);
    if (!old_map || !new_map) return std::nullopt;
    std::vector<CookieDeltaEntry> out;
    for (const auto& [key, cookie] : *old_map) {
      const auto found = new_map->find(key);
      if (found == new_map->end()) out.push_back({key, sha256_hex(canonical(cookie)), std::nullopt});
      else if (!(found->second == cookie)) out.push_back({key, sha256_hex(canonical(cookie)), found->second});
    }
    for (const auto& [key, cookie] : *new_map) {
      if (!old_map->contains(key)) out.push_back({key, std::nullopt, cookie});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  };
  int compared = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    const auto before = random_jar(pick(12));
    const auto after = random_jar(pick(12));
    const auto expected = reference(before, after);
    const auto delta = between(before, after);
    if (!expected) {
      ASSERT_FALSE(delta) << "round " << round;
      EXPECT_EQ(delta.error().message, kDuplicateIdentity);
      ++refused;
      continue;
    }
    ASSERT_TRUE(delta) << "round " << round << ": " << delta.error().message;
    EXPECT_EQ(*delta, *expected) << "round " << round;
    ++compared;
  }
  // Both kinds of round happened.
  EXPECT_GT(compared, 0);
  EXPECT_GT(refused, 0);
  auto empty = between({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The digest is a property of the set: shuffling the list never changes it, while any
// field of any cookie does.
TEST(CookieDigest, OrderFreeButSensitiveToEveryField) {
  std::vector<CookieRecord> jar;
  for (int i = 0; i < 40; ++i)
    jar.push_back({.name = "n" + std::to_string(i % 7), .value = std::to_string(i), .domain = "d" + std::to_string(i)});
  const std::string digest = cookie_digest(jar);
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(jar.begin(), jar.end(), rng);
    EXPECT_EQ(cookie_digest(jar), digest);
  }
  auto changed = [&](auto mutate) {
    auto copy = jar;
    mutate(copy[17]);
    return cookie_digest(copy);
  };
  EXPECT_NE(changed([](CookieRecord& c) { c.value += "x"; }), digest);
  EXPECT_NE(changed([](CookieRecord& c) { c.path = "/x"; }), digest);
  EXPECT_NE(changed([](CookieRecord& c) { c.expires = 0; }), digest);
  EXPECT_NE(changed([](CookieRecord& c) { c.secure = false; }), digest);
  EXPECT_NE(changed([](CookieRecord& c) { c.same_site = SameSite::Lax; }), digest);
  auto twice = jar;
  twice.push_back(jar[0]);
  EXPECT_NE(cookie_digest(twice), digest);
  EXPECT_EQ(cookie_digest({}), sha256_hex("[]"));
}

// The digest's input written the plain way: each cookie's text, sorted, as a JSON array
// of strings.
std::string plain_array_text(const std::vector<CookieRecord>& jar) {
  std::vector<std::string> texts;
  for (const auto& c : jar) texts.push_back(to_text(c));
  std::sort(texts.begin(), texts.end());
  std::string whole = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) whole += (i > 0 ? "," : "") + canonical(json::Json(texts[i]));
  return whole + "]";
}

// The digest is hashed as it is written, through a buffer of its own: long values
// (larger than that buffer once escaped), every escape kind at the edges of 8-byte
// runs, and non-ASCII bytes must give the hash of the whole array text written the
// plain way.
TEST(CookieDigest, StreamedHashEqualsTheHashOfTheWholeText) {
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::vector<CookieRecord> jar = {
      {.name = "long", .value = std::string(70000, '"') + "tail", .domain = "d", .expires = -1, .secure = true},
      {.name = "bytes", .value = every_byte + every_byte.substr(3), .domain = "d\\", .path = "/\x01"},
      {.name = "mixed", .value = std::string(20000, 'a') + "\n" + std::string(7, 'b') + "\x1f\\", .domain = "d",
       .http_only = false, .same_site = SameSite::None},
      {.name = "plain", .value = "v", .domain = "d"},
  };
  const std::string whole = plain_array_text(jar);
  EXPECT_EQ(cookie_digest(jar), sha256_hex(whole));
  EXPECT_EQ(digest_input(jar), whole);
}

// The digest's order is found without writing the texts it sorts: over jars of every
// shape it hashes the same bytes as the whole array text written the plain way.
TEST(CookieDigest, OrderFoundWithoutTheTextsHashesTheSameBytes) {
  auto marketplace_jar = [] {
    std::vector<CookieRecord> jar;
    for (int i = 0; i < 5000; ++i) {
      jar.push_back({.name = "cookie-" + std::to_string(i),
                     .value = std::string(120, static_cast<char>('a' + i % 26)) + std::to_string(i),
                     .domain = ".shop" + std::to_string(i % 40) + ".example.com",
                     .path = i % 3 == 0 ? "/" : "/gp/" + std::to_string(i % 7),
                     .expires = 1767225600 + i,
                     .http_only = i % 2 == 0,
                     .secure = true,
                     .same_site = i % 5 == 0 ? SameSite(SameSite::None) : SameSite(SameSite::Lax)});
    }
    return jar;
  };
  // Names sharing their first 16+ bytes and repeating across domains, so most of the
  // order is settled past the first bytes; repeated cookies; non-ASCII domains; every
  // `escape_every`-th cookie needs an escape in one of its texts (0: none does), and one
  // that needs an escape sorts after all the others, so a pass taking the jar as plain
  // only meets it at the very end.
  auto shared_beginnings_jar = [](int escape_every) {
    std::vector<CookieRecord> jar;
    for (int i = 0; i < 3000; ++i) {
      CookieRecord c{.name = "session-token-abcdefgh-" + std::to_string(i % 250),
                     .value = "v" + std::to_string(i % 1000),
                     .domain = i % 4 == 0 ? ".bücher.de" : ".shop" + std::to_string(i % 3) + ".example.com",
                     .path = "/",
                     .expires = i % 2 == 0 ? std::optional<std::int64_t>(1767225600 + i % 7) : std::nullopt};
      if (escape_every > 0 && i % escape_every == 0) {
        switch (i / escape_every % 3) {
          case 0: c.value += "\"quoted\""; break;
          case 1: c.path = "/a\\b"; break;
          default: c.name += "\n"; break;
        }
      }
      jar.push_back(c);
      if (i % 400 == 0) jar.push_back(c);  // a repeat stays in the set
    }
    jar.push_back({.name = "~late\t", .value = "🍪", .domain = ".example.com"});
    return jar;
  };
  const CookieRecord one{.name = "sid", .value = "v", .domain = ".example.com", .path = "/"};
  struct Case {
    std::string name;
    std::vector<CookieRecord> jar;
  };
  const std::vector<Case> cases = {
      {"empty jar", {}},
      {"one cookie", {one}},
      {"unicode texts",
       {{.name = "会话", .value = "été", .domain = ".bücher.de"},
        {.name = "会", .value = "🍪", .domain = ".example.com"},
        {.name = "plain", .value = "€ 5", .domain = ".example.com", .path = "/"}}},
      {"repeated cookies", {one, one, {.name = "sid", .value = "v", .domain = ".example.com"}, one}},
      {"same beginnings, one ending early",
       {{.name = "a", .value = "b", .domain = "c"},
        {.name = "a", .value = "b ", .domain = "c"},
        {.name = "a", .value = "b!", .domain = "c"},
        {.name = "a", .value = "b\"", .domain = "c"},
        {.name = "a", .value = "b", .domain = "c", .expires = 0},
        {.name = "a", .value = "b", .domain = "c", .path = "/x"}}},
      {"5,000 cookies", marketplace_jar()},
      {"3,000 cookies sharing beginnings, the last one escaped", shared_beginnings_jar(0)},
      {"3,000 cookies sharing beginnings, escapes scattered", shared_beginnings_jar(37)},
  };
  for (const auto& c : cases) {
    const std::string whole = plain_array_text(c.jar);
    EXPECT_EQ(cookie_digest(c.jar), sha256_hex(whole)) << c.name;
    EXPECT_EQ(digest_input(c.jar), whole) << c.name;
    auto reversed = c.jar;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(cookie_digest(reversed), sha256_hex(whole)) << c.name;
  }
}

// Jars mixing cookies that need no escape with ones that do, over names whose texts
// share long beginnings, end early or sort apart from their escaped form: the digest
// equals the hash of the array text written the plain way, in any input order.
TEST(CookieDigest, MatchesTheWholeTextOnRandomJars) {
  const std::vector<std::string> names = {"",
                                          "a",
                                          "a1",
                                          "A",
                                          "a\"",
                                          "a\\",
                                          "a\x01",
                                          "\xc3\xa9",
                                          "session-token-abcdefgh",
                                          "session-token-abcdefgh-1",
                                          "session-token-abcdefgh-2",
                                          "session-token-abcdefgh\"",
                                          std::string(40, 'x') + "\n"};
  std::mt19937 rng(41);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 200; ++round) {
    std::vector<CookieRecord> jar;
    for (std::size_t i = 0, size = pick(10); i < size; ++i) {
      CookieRecord c{.name = names[pick(names.size())], .value = names[pick(names.size())],
                     .domain = names[pick(names.size())]};
      if (pick(2) == 0) c.path = "/" + names[pick(names.size())];
      if (pick(3) == 0) c.expires = static_cast<std::int64_t>(pick(5)) - 2;
      if (pick(3) == 0) c.http_only = pick(2) == 0;
      if (pick(3) == 0) c.secure = pick(2) == 0;
      if (pick(3) == 0) c.same_site = pick(2) == 0 ? SameSite(SameSite::Lax) : SameSite(SameSite::None);
      jar.push_back(c);
      if (pick(6) == 0) jar.push_back(c);  // a repeat stays in the set
    }
    const std::string whole = plain_array_text(jar);
    EXPECT_EQ(digest_input(jar), whole) << "round " << round;
    EXPECT_EQ(cookie_digest(jar), sha256_hex(whole)) << "round " << round;
    std::shuffle(jar.begin(), jar.end(), rng);
    EXPECT_EQ(cookie_digest(jar), sha256_hex(whole)) << "round " << round;
  }
}

}  // namespace
}  // namespace vorlix::cookie_sync
