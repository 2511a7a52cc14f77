/*
 * Pins down how cookie records and diffs read and write as JSON and how they go out as CDP
 * parameters. Most checks compare whole texts, so key order, left-out options and number format
 * all count. Every case starts from one minimal record and changes only the fields it is about.
 * The last test drives an engine through an executor that records calls instead of reaching a
 * browser, with block_on running the coroutine to its end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorlix/cookie_sync/cdp.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::cookie_sync {
namespace {

// Path and the options stay at their defaults, so the expected texts below show "/" as path and no
// optional keys.
CookieRecord basic() { return CookieRecord{.name = "a", .value = "b", .domain = "d"}; }

TEST(SameSiteText, LooseParserTakesOnlyTheKnownSpellings) {
  struct Case {
    std::string_view text;
    std::optional<SameSite::Value> expected;
  };
  const Case cases[] = {
      {"Strict", SameSite::Strict}, {"strict", SameSite::Strict}, {"Lax", SameSite::Lax},
      {"lax", SameSite::Lax},       {"unspecified", SameSite::Lax}, {"None", SameSite::None},
      {"none", SameSite::None},     {"no_restriction", SameSite::None}, {"STRICT", std::nullopt},
      {"", std::nullopt},           {"LAX", std::nullopt},        {"None ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SameSite::from_str_loose(c.text);
    // Must be an ASSERT: it ends the test on a mismatch, so the dereference of c.expected below
    // happens only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(SameSite::Value(*got), *c.expected) << c.text;
    }
  }
}

TEST(CookieRecordJson, WritesDeclaredOrderAndOmitsAbsentOptions) {
  EXPECT_EQ(to_text(basic()), R"({"name":"a","value":"b","domain":"d","path":"/"})");
  // The values -1 and false are set, not absent, so both must appear in the text; only an option
  // without a value is left out.
  CookieRecord full = basic();
  full.expires = -1;
  full.http_only = false;
  full.secure = true;
  full.same_site = SameSite::None;
  EXPECT_EQ(to_text(full),
            R"({"name":"a","value":"b","domain":"d","path":"/","expires":-1,"httpOnly":false,"secure":true,"sameSite":"None"})");
  // The same record has two texts: to_text keeps the declared order (name, value, domain), while
  // the dumped JSON value is expected with its keys sorted.
  EXPECT_EQ(json::dump_compact(to_value(full)),
            R"({"domain":"d","expires":-1,"httpOnly":false,"name":"a","path":"/","sameSite":"None","secure":true,"value":"b"})");
}

TEST(CookieRecordJson, ReadsDefaultsAndRefusesBadInput) {
  // A null option counts as absent, an unknown key is ignored and a missing path becomes "/", so
  // the result equals the minimal record.
  auto minimal = parse_record(R"({"name":"a","value":"b","domain":"d","expires":null,"extra":1})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, basic());

  auto full = parse_record(
      R"({"name":"a","value":"b","domain":"d","path":"/x","expires":5,"httpOnly":true,"secure":false,"sameSite":"Lax"})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->path, "/x");
  EXPECT_EQ(full->expires, 5);
  EXPECT_EQ(full->http_only, true);
  EXPECT_EQ(full->secure, false);
  ASSERT_TRUE(full->same_site);
  EXPECT_EQ(SameSite::Value(*full->same_site), SameSite::Lax);

  // Each text breaks one rule only, so a wrongly accepted one points at that rule. The last number
  // is 2^63, one more than a signed 64-bit integer can hold.
  const std::string_view bad[] = {
      R"({"name":"a","value":"b"})",                                  // domain missing
      R"({"name":"a","value":"b","domain":"d","name":"c"})",          // repeated key
      R"({"name":"a","value":"b","domain":"d","sameSite":"lax"})",    // loose spelling is not the record's
      R"({"name":"a","value":"b","domain":"d","expires":1.5})",       // a fraction
      R"({"name":"a","value":"b","domain":"d","expires":9223372036854775808})",  // past the signed range
  };
  for (auto text : bad) EXPECT_FALSE(parse_record(text)) << text;
}

TEST(CookieDiffJson, MissingListsReadAsEmpty) {
  auto diff = parse_diff(R"({"added":[]})");
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(*diff, CookieDiff{});
  CookieDiff one;
  one.removed.push_back(basic());
  EXPECT_EQ(to_text(one), R"({"added":[],"changed":[],"removed":[{"name":"a","value":"b","domain":"d","path":"/"}]})");
  // Reading back the written text must give an equal diff, so writer and reader have to change
  // together.
  auto back = parse_diff(to_text(one));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);
}

TEST(CdpParam, SessionCookiesAndUnknownOptionsAreLeftOut) {
  // An expiry of 0 stands for a session cookie here, so the parameter must carry no "expires" key
  // at all.
  CookieRecord zero = basic();
  zero.expires = 0;
  EXPECT_EQ(json::dump_compact(cookie_to_cdp_param(zero)), R"({"domain":"d","name":"a","path":"/","value":"b"})");
  CookieRecord full = basic();
  // The whole number 86400 is expected as 86400.0, so the parameter has to hold it as a
  // floating-point value.
  full.expires = 86400;
  full.http_only = true;
  full.secure = false;
  full.same_site = SameSite::Strict;
  EXPECT_EQ(json::dump_compact(cookie_to_cdp_param(full)),
            R"({"domain":"d","expires":86400.0,"httpOnly":true,"name":"a","path":"/","sameSite":"Strict","secure":false,"value":"b"})");
}

struct RecordingExecutor : CdpExecutor {
  std::vector<std::pair<std::string, json::Json>> calls;
  // Takes its arguments by value, so the coroutine owns them until they are moved into the list.
  // The empty object is the reply to any method.
  boost::asio::awaitable<CookieResult<json::Json>> execute(std::string method, json::Json params) override {
    calls.emplace_back(std::move(method), std::move(params));
    co_return json::Json::object();
  }
};

TEST(CookieEngineInject, LeavesOutSameSiteNoneWithoutSecureAndSendsNothingWhenEmpty) {
  // Shared ownership lets the test read the recorded calls after handing the executor to the
  // engine.
  auto executor = std::make_shared<RecordingExecutor>();
  CookieEngine engine(executor);
  CookieRecord none_insecure = basic();
  none_insecure.same_site = SameSite::None;
  // Copied after same_site was set, so both records ask for None and differ only in name and
  // secure.
  CookieRecord none_secure = none_insecure;
  none_secure.name = "s";
  none_secure.secure = true;

  // With its single record dropped, the engine must report success and make no call, not send an
  // empty list.
  auto only_rejected = testsupport::block_on(engine.inject({none_insecure}));
  EXPECT_TRUE(only_rejected);
  EXPECT_TRUE(executor->calls.empty());

  // Three records go in and two come out in their given order, "s" before "a". The first injection
  // recorded nothing, so a count of 1 belongs to this one.
  auto sent = testsupport::block_on(engine.inject({none_insecure, none_secure, basic()}));
  EXPECT_TRUE(sent);
  ASSERT_EQ(executor->calls.size(), 1u);
  EXPECT_EQ(executor->calls[0].first, "Network.setCookies");
  EXPECT_EQ(json::dump_compact(executor->calls[0].second),
            R"({"cookies":[{"domain":"d","name":"s","path":"/","sameSite":"None","secure":true,"value":"b"},)"
            R"({"domain":"d","name":"a","path":"/","value":"b"}]})");
}

}  // namespace
}  // namespace vorlix::cookie_sync
