/*
 * Tests the seller cookie client against a FakeCloud, which answers the routes a test sets and
 * records the requests it receives. The first three tests need no server: they cover reading a
 * state's cookies text and writing a cookie item. The others register a reply, fetch or patch
 * through the awaitable or the blocking form, and check the returned state or error and often the
 * request as sent. Each of them has its own FakeCloud, so routes and recorded requests do not
 * carry over between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorlix/cookie_sync/client.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::cookie_sync {
namespace {

using testsupport::FakeCloud;
using testsupport::Reply;

// Distinctive text, so that a test can search an error message for it as well as expect it in the
// bearer header.
constexpr std::string_view kToken = "tok-secret-123";

// Uses the client's default HTTP settings; a test that needs a shorter time limit calls create
// itself.
SellerCookieClient client_for(const std::string& base) {
  auto client = SellerCookieClient::create(cloud_client::Endpoint(base), std::string(kToken));
  EXPECT_TRUE(client);
  return std::move(*client);
}

SellerBrowserState state_with(std::optional<std::string> cookies) {
  return SellerBrowserState{.profile_id = "p1", .cookies = std::move(cookies), .cookie_version = 1};
}

// No text, empty text and an empty array all mean zero cookies. Only text that cannot be parsed is
// an error, and it is a Serialization error rather than an empty list.
TEST(ParsedCookies, EmptyFormsAndBrokenText) {
  for (auto empty : {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"[]"}}) {
    auto cookies = state_with(empty).parsed_cookies();
    ASSERT_TRUE(cookies);
    EXPECT_TRUE(cookies->empty());
  }
  auto broken = state_with("[{").parsed_cookies();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, CookieSyncError::Kind::Serialization);
  EXPECT_TRUE(broken.error().message().starts_with("Serialization error: ")) << broken.error().message();
}

TEST(ParsedCookies, ExpiryAndSameSiteAsTheCloudWritesThem) {
  struct Case {
    std::string item_tail;  // members after the four texts
    std::optional<std::int64_t> expires;
    std::optional<SameSite::Value> same_site;
  };
  // A positive expiry is truncated (86400.9 gives 86400) and saturates at the signed 64-bit
  // maximum, while zero, negative and absent ones leave it unset. An unknown sameSite such as
  // "STRICT" is dropped without failing the item, unlike in record_from_value, and the additional
  // storeId does no harm.
  const Case cases[] = {
      {R"(,"expirationDate":86400.9)", 86400, std::nullopt},
      {R"(,"expirationDate":0)", std::nullopt, std::nullopt},
      {R"(,"expirationDate":-5)", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"(,"expirationDate":1e300)", INT64_MAX, std::nullopt},
      {R"(,"sameSite":"no_restriction")", std::nullopt, SameSite::None},
      {R"(,"sameSite":"unspecified")", std::nullopt, SameSite::Lax},
      {R"(,"sameSite":"STRICT","storeId":"0")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The item is left open after its path and each tail brings its own leading comma, so the
    // empty tail still makes valid JSON.
    const std::string text = R"([{"name":"a","value":"b","domain":"d","path":"/")" + c.item_tail + "}]";
    auto cookies = state_with(text).parsed_cookies();
    ASSERT_TRUE(cookies) << text;
    ASSERT_EQ(cookies->size(), 1u);
    EXPECT_EQ((*cookies)[0].expires, c.expires) << text;
    // Presence is compared first, because the value check below dereferences the optional.
    ASSERT_EQ((*cookies)[0].same_site.has_value(), c.same_site.has_value()) << text;
    if (c.same_site) {
      EXPECT_EQ(SameSite::Value(*(*cookies)[0].same_site), *c.same_site) << text;
    }
  }
}

// Writing does not apply the reading rule for expiries: -1 is kept and written as -1.0, though a
// negative expirationDate reads back as unset. The unset secure is left out, and the path not
// given here comes out as "/".
TEST(SellerCookieItemText, FromRecordKeepsEveryExpiryAsAFloat) {
  CookieRecord r{.name = "a", .value = "b", .domain = "d", .expires = -1, .http_only = true, .same_site = SameSite::Lax};
  EXPECT_EQ(to_text(SellerCookieItem::from_record(r)),
            R"({"name":"a","value":"b","domain":"d","path":"/","httpOnly":true,"sameSite":"Lax","expirationDate":-1.0})");
  r.expires = 86400;
  EXPECT_EQ(to_text(SellerCookieItem::from_record(r)),
            R"({"name":"a","value":"b","domain":"d","path":"/","httpOnly":true,"sameSite":"Lax","expirationDate":86400.0})");
}

TEST(SellerCookieClientFetch, TrimsTheBaseSendsTheBearerAndReadsTheState) {
  FakeCloud cloud;
  cloud.on("GET", "/api/v1/browser-states/p1",
           Reply::json(200, R"({"profileId":"p1","cookies":"[]","cookieHash":"h","cookieVersion":7,"extra":true})"));
  // The base ends in two slashes while the route above has one before browser-states, so the
  // request matches only if the trailing slashes are trimmed.
  auto client = client_for(cloud.base() + "/api/v1//");
  auto state = testsupport::block_on(client.fetch(testsupport::run_time().blocking, "p1"));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->cookie_version, 7);
  EXPECT_EQ(state->cookie_hash, "h");
  auto sent = cloud.requests_to("/api/v1/browser-states/p1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + std::string(kToken));
}

// The status decides the kind: outside 2xx it is RestApi with the status and body, while a 2xx
// reply that cannot be read as a state is RestRequest. A version of 1.5 is refused, not rounded.
TEST(SellerCookieClientFetch, RepliesThatAreNotAStateAreErrorsOfTheirKind) {
  FakeCloud cloud;
  const std::string url = cloud.base() + "/browser-states/p1";
  struct Case {
    std::string name;
    Reply reply;
    CookieSyncError::Kind kind;
    std::string message;  // exact, or empty to check only the kind and prefix
  };
  // The body breaks off before its end. The expected message stops after the colon, so even the
  // part that did arrive is not quoted.
  Reply cut = Reply::json(500, std::string(200, 'x'));
  cut.cut_after = 10;
  const Case cases[] = {
      {"non-2xx keeps status and body", Reply::json(409, R"({"code":"X"})"), CookieSyncError::Kind::RestApi,
       "REST API returned 409 for " + url + R"(: {"code":"X"})"},
      {"unreadable error body counts as empty", cut, CookieSyncError::Kind::RestApi,
       "REST API returned 500 for " + url + ": "},
      {"2xx that is not JSON", Reply::json(200, "<html>"), CookieSyncError::Kind::RestRequest, ""},
      {"2xx version with a fraction", Reply::json(200, R"({"profileId":"p1","cookieVersion":1.5})"),
       CookieSyncError::Kind::RestRequest, ""},
      {"2xx without profileId", Reply::json(200, R"({"cookieVersion":1})"), CookieSyncError::Kind::RestRequest, ""},
  };
  auto client = client_for(cloud.base());
  for (const auto& c : cases) {
    // The same route is set anew for each case, so every fetch has to get the reply of its own
    // case.
    cloud.on("GET", "/browser-states/p1", c.reply);
    auto state = client.fetch_blocking("p1");
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(state.error().message(), c.message) << c.name;
    }
    // Only the prefix with the URL is fixed; what follows it depends on why the reply could not be
    // read.
    if (c.kind == CookieSyncError::Kind::RestRequest) {
      EXPECT_TRUE(state.error().message().starts_with("REST request failed [" + url + "]: ")) << c.name;
    }
    EXPECT_EQ(state.error().message().find(kToken), std::string::npos) << c.name;
  }
}

// A state that never ends is refused as it passes the cap; one that trickles ends at the limit.
TEST(SellerCookieClientFetch, EndlessAndTricklingRepliesEnd) {
  FakeCloud cloud;
  auto client = SellerCookieClient::create(cloud_client::Endpoint(cloud.base()), std::string(kToken),
                                           CookieHttpClient{.limit = std::chrono::seconds(1)});
  ASSERT_TRUE(client);
  // Blanks may precede a JSON value, so neither reply is malformed while it arrives; a limit on
  // size or time has to end it. The trickle alone would take about 100 seconds (200 pieces, 500 ms
  // apart) against the limit of one second.
  Reply endless{.status = 200};
  endless.pieces = {std::string(256 * 1024, ' ')};
  endless.endless = true;
  Reply trickle{.status = 200};
  trickle.pieces = std::vector<std::string>(200, " ");
  trickle.piece_gap = std::chrono::milliseconds(500);
  for (const auto& reply : {endless, trickle}) {
    cloud.on("GET", "/browser-states/p1", reply);
    auto state = client->fetch_blocking("p1");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind, CookieSyncError::Kind::RestRequest);
  }
}

TEST(SellerCookieClientFetch, TransportFailureNamesTheUrl) {
  // Declared outside the block because it must outlive the server: the fake is destroyed at the
  // closing brace, and the fetch then goes to an address it no longer serves.
  std::string base;
  {
    FakeCloud gone;
    base = gone.base();
  }
  auto state = client_for(base).fetch_blocking("p1");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, CookieSyncError::Kind::RestRequest);
  EXPECT_EQ(state.error().context, base + "/browser-states/p1");
}

// A profile id is one path segment whatever it holds: it can never name another
// resource of the authenticated API.
TEST(SellerCookieClientUrls, ProfileIdsCannotRetargetTheRequest) {
  FakeCloud cloud;
  // The route is the encoded form of the id below: "/" becomes %2F, "?" becomes %3F and "#"
  // becomes %23, while the dots stay as they are.
  cloud.on("GET", "/browser-states/a%2F..%2Fadmin%3Fx%23y",
           Reply::json(200, R"({"profileId":"p","cookieVersion":1})"));
  auto client = client_for(cloud.base());
  auto odd = client.fetch_blocking("a/../admin?x#y");
  ASSERT_TRUE(odd) << odd.error().message();
  for (std::string_view id : {"", ".", ".."}) {
    auto refused = client.fetch_blocking(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), "Other: 浏览器环境标识无效");
    auto patch = client.patch_cookies_versioned_blocking(id, 1, {});
    ASSERT_FALSE(patch) << id;
  }
  // The one request is the fetch of the odd id. The three refused ids were turned down before
  // anything was sent, for fetch and patch alike.
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST(SellerCookieClientPatch, SendsTheDiffWithOrWithoutTheExpectedVersion) {
  FakeCloud cloud;
  cloud.on("PATCH", "/browser-states/p1/cookies",
           Reply::json(200, R"({"profileId":"p1","cookieHash":"h2","cookieVersion":8})"));
  auto client = client_for(cloud.base() + "/");
  CookieDiff diff;
  // The two records set different optionals, so the bodies show both that a set one is written and
  // that an unset one is left out. The expiry goes out as expirationDate with a fraction, not as
  // the record's own expires.
  diff.added.push_back(CookieRecord{.name = "a", .value = "b", .domain = "d", .expires = 86400});
  diff.removed.push_back(CookieRecord{.name = "r", .value = "", .domain = ".d", .path = "/p", .secure = true});

  auto with = testsupport::block_on(client.patch_cookies_versioned(testsupport::run_time().blocking, "p1", 7, diff));
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->cookie_version, 8);
  auto without = client.patch_cookies_versioned_blocking("p1", std::nullopt, diff);
  ASSERT_TRUE(without) << without.error().message();

  auto sent = cloud.requests_to("/browser-states/p1/cookies");
  ASSERT_EQ(sent.size(), 2u);
  // Shared end of both bodies, closing brace included. They differ only in how they open, which
  // shows that a missing version is left out and not sent as null.
  const std::string lists =
      R"("added":[{"name":"a","value":"b","domain":"d","path":"/","expirationDate":86400.0}],"changed":[],)"
      R"("removed":[{"name":"r","value":"","domain":".d","path":"/p","secure":true}]})";
  EXPECT_EQ(sent[0].body, R"({"expectedVersion":7,)" + lists);
  EXPECT_EQ(sent[1].body, "{" + lists);
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + std::string(kToken));
}

// A conflict has no kind of its own: a caller recognises it by RestApi with status 409 and finds
// the cloud's code in detail, which holds the body unchanged.
TEST(SellerCookieClientPatch, AVersionConflictIsTheCloudsStatus) {
  FakeCloud cloud;
  cloud.on("PATCH", "/browser-states/p1/cookies", Reply::json(409, R"({"code":"VERSION_CONFLICT"})"));
  auto conflict = client_for(cloud.base()).patch_cookies_versioned_blocking("p1", 3, {});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, CookieSyncError::Kind::RestApi);
  EXPECT_EQ(conflict.error().status, 409);
  EXPECT_EQ(conflict.error().detail, R"({"code":"VERSION_CONFLICT"})");
}

}  // namespace
}  // namespace vorlix::cookie_sync
