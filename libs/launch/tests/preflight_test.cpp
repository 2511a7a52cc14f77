/*
 * Runs the login check that precedes a launch against a fake cloud, and tests its separate steps
 * directly. The fixture replaces the base address, cache, clock and pause through
 * PreflightSettings, so cache expiry and retry pauses cost no real waiting. A fixture test scripts
 * the cloud's replies, calls run(), and then counts requests and pauses to tell a remembered pass,
 * a retry and an early refusal apart. The plain tests at the end feed tables of cases to the
 * target check, the package check and the mapping from failure kinds to user texts.
 */
#include "vorlix/launch/preflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json::Json;
using testsupport::FakeCloud;
using testsupport::Reply;

// A token of `sub` in org1 that stays fresh for an hour (or is already stale).
std::string token_of(std::string_view sub, bool fresh = true) {
  // The session clock counts milliseconds while a token's exp is in seconds, hence the division. A
  // stale token expired ten seconds ago.
  const auto exp = session::now_ms() / 1000 + (fresh ? 3600 : -10);
  return testsupport::unsigned_jwt({{"sub", std::string(sub)}, {"organization_id", "org1"}, {"exp", exp}});
}

// Stores a session whose token, user key and expiry agree with each other: for "alice" the key is
// "alice:org1", matching the token's subject and organization. Here expires_at is in milliseconds,
// unlike exp.
void store_session_of(std::string_view sub) {
  session::Session s;
  s.access_token = token_of(sub);
  s.refresh_token = "r";
  s.user_key = std::string(sub) + ":org1";
  s.expires_at = session::now_ms() + 3'600'000;
  ASSERT_TRUE(session::store::write_to(session::store::session_file(), s).has_value());
}

constexpr char kPackagePath[] = "/api/v1/seller/shops/shop-1/launch-login-package";
// Passes although it looks doubtful: a password of one space counts as present, and the number and
// the blank in the second selector list do no harm because one usable selector follows them.
constexpr char kGoodPackage[] = R"({"username":"seller@example.com","password":" ",
  "dsl":{"steps":[{"op":"checkLoggedIn"}],
         "selectors":{"login.emailInput":["#ap_email"],"login.passwordInput":[1,"  ","#ap_password"]}}})";

// Completes at once when awaited; the fixture returns it in place of a real pause.
asio::awaitable<void> no_wait() { co_return; }

// One fake cloud, a private readiness cache, a clock the test moves and pauses that
// are recorded instead of waited.
class Preflight : public ::testing::Test {
 protected:
  // The settings point at this fixture's cache and capture `this`, so they are valid only while
  // the fixture lives.
  Preflight() {
    settings.production = cloud_client::Endpoint(cloud.base() + "/api/v1");
    settings.ready = &cache;
    // Moving `clock` ages remembered passes but not tokens, whose expiry comes from
    // session::now_ms().
    settings.now = [this] { return ReadinessCache::Instant{} + clock.load() * 1ms; };
    // The lock is released when the lambda returns, before the caller awaits anything.
    settings.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard hold(m);
      pauses.push_back(d);
      return no_wait();
    };
  }

  // An empty base stands for the one in the settings, so a truly empty base cannot be tested
  // through this helper. It blocks until the check has ended.
  PreflightStatus run(std::string token, std::string base = "", std::string shop = "shop-1",
                      std::string profile = "prof_1") {
    if (base.empty()) base = settings.production.base();
    return testsupport::block_on(ensure_login_ready(testsupport::run_time().blocking, base, std::move(token),
                                                    std::move(shop), std::move(profile), settings));
  }

  // Returns a copy made under the lock, because the pause hook may run on another thread.
  std::vector<std::chrono::milliseconds> recorded_pauses() {
    std::lock_guard hold(m);
    return pauses;
  }

  testsupport::TempHome home;
  FakeCloud cloud;
  ReadinessCache cache;
  std::atomic<std::int64_t> clock{1'000'000};  // ms on the test's monotonic clock
  PreflightSettings settings;
  std::mutex m;
  std::vector<std::chrono::milliseconds> pauses;
};

// ASSERT_FALSE leaves this helper before error() is read on a result that has none; the calling
// test goes on.
void expect_failure(const PreflightStatus& result, const LoginPreflightFailure& expected, const char* name = "") {
  ASSERT_FALSE(result.has_value()) << name;
  EXPECT_EQ(result.error(), expected) << name << ": " << result.error().to_text();
}

TEST_F(Preflight, PassesAndRemembersThePassForThirtySeconds) {
  cloud.on("GET", kPackagePath, Reply::json(200, kGoodPackage));
  const auto token = token_of("alice");
  // The two extra slashes must vanish from the request path and from the cache key as well: the
  // next run uses the plain base and is still answered from the cache.
  ASSERT_TRUE(run(token, settings.production.base() + "//").has_value());
  auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kPackagePath) << "one '/' after the base, no query";
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + token);
  EXPECT_TRUE(sent[0].body.empty());

  // One millisecond short of the 30 s limit, so the pass still counts.
  clock += 29'999;
  ASSERT_TRUE(run(token).has_value());
  EXPECT_EQ(cloud.requests().size(), 1u) << "29.999 s later: no request";
  ASSERT_TRUE(run(token, settings.production.base(), "shop-1", "prof_2").has_value());
  EXPECT_EQ(cloud.requests().size(), 2u) << "another profile is another key";

  // Now exactly 30,000 ms after the first pass, which is already too old. The use at 29,999 ms did
  // not prolong it: the life counts from the request, not from the last hit.
  clock += 1;
  ASSERT_TRUE(run(token).has_value());
  EXPECT_EQ(cloud.requests().size(), 3u) << "30 s later: asked again";
  EXPECT_TRUE(recorded_pauses().empty());
}

TEST_F(Preflight, AStoredSessionsTokenIsSentAndAChangeOfUserAsksAgain) {
  cloud.on("GET", kPackagePath, Reply::json(200, kGoodPackage));
  store_session_of("alice");
  // Read back from the store, because a token made later for the same user can carry a different
  // exp.
  const auto alice_session_token = session::store::read()->access_token;
  ASSERT_TRUE(run(token_of("alice")).has_value());
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].headers["authorization"], "Bearer " + alice_session_token);

  // Bob signs in on this machine within the 30 s: his owner key is not in the cache.
  store_session_of("bob");
  // Only 1 s has passed, so the second request below comes from the change of user and not from
  // expiry.
  clock += 1000;
  ASSERT_TRUE(run(token_of("bob")).has_value());
  EXPECT_EQ(cloud.requests().size(), 2u);
  // Alice's token no longer matches the stored session.
  expect_failure(run(token_of("alice")), preflight_failure::no_usable_token());
  // Alice's pass is only 1 s old, yet it does not help her: a token that does not fit the stored
  // session is refused before the cache can answer.
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_F(Preflight, TokenAndIdentityFailuresSendNothing) {
  // A good package is on offer, so a check that wrongly went to the cloud would pass and show up
  // here.
  cloud.on("GET", kPackagePath, Reply::json(200, kGoodPackage));
  expect_failure(run(token_of("alice", false)), preflight_failure::no_usable_token(), "stale token, no session");
  // Fresh by its expiry but without a subject, so it gets past the freshness check and fails for
  // lack of an owner.
  const auto no_owner = testsupport::unsigned_jwt({{"exp", session::now_ms() / 1000 + 600}});
  expect_failure(run(no_owner), preflight_failure::owner_unknown(), "fresh token without a subject");
  expect_failure(run(token_of("alice"), "", "", "prof"), preflight_failure::environment_mismatch(), "empty shop");
  expect_failure(run(token_of("alice"), "https://api.vorlix.com/api/v1"), preflight_failure::base_invalid(),
                 "the real base is not the one in force");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Preflight, RetryableFailuresAreTriedThreeTimesWithTwoPauses) {
  struct Case {
    const char* name;
    Reply reply;
    LoginPreflightFailure expected;
  };
  Reply cut = Reply::json(200, kGoodPackage);
  // The status line and headers arrive, but the body stops after 10 bytes and the connection stays
  // open until the client's limit ends it. That is why an unreadable reply is expected and not a
  // missing one.
  cut.cut_after = 10;
  cut.stall_after_cut = true;
  Reply dropped;
  dropped.drop = true;
  const Case cases[] = {
      {"429 three times", Reply::json(429, "{}"), preflight_failure::for_status(429)},
      {"503 three times", Reply::json(503, "{}"), preflight_failure::for_status(503)},
      {"200 that is no JSON", Reply::json(200, "<html>"), preflight_failure::unreadable_reply()},
      {"connection closed without a reply", dropped, preflight_failure::no_response()},
      {"body not read within the total limit", cut, preflight_failure::unreadable_reply()},
  };
  // This limit runs in real time, not on the test clock: the stalled case uses it up on each of
  // its three tries, so it is kept short.
  settings.client.timeout = 500ms;
  for (const auto& c : cases) {
    // The fixture is shared by the cases in this loop, so requests and pauses of the previous case
    // must go before new ones are counted.
    cloud.clear_requests();
    pauses.clear();
    cloud.on("GET", kPackagePath, c.reply);
    expect_failure(run(token_of("alice")), c.expected, c.name);
    EXPECT_TRUE(c.expected.retryable) << c.name;
    EXPECT_EQ(cloud.requests_to(kPackagePath).size(), 3u) << c.name;
    // Pauses lie between tries: 250 ms after the first, 750 ms after the second, none after the
    // third, since nothing follows it.
    EXPECT_EQ(recorded_pauses(), (std::vector<std::chrono::milliseconds>{250ms, 750ms})) << c.name;
    // A remembered failure or pass would also spoil the next case, which uses the same user, shop
    // and profile.
    EXPECT_EQ(cache.size(), 0u) << c.name;
  }
}

TEST_F(Preflight, RefusalsEndAtTheFirstTry) {
  struct Case {
    const char* name;
    Reply reply;
    LoginPreflightFailure expected;
  };
  // The expected texts are spelled out here instead of being taken from for_status(), so a change
  // in wording or code shows up. In the blank-name row the password is missing too, and the user
  // name is the one reported.
  const Case cases[] = {
      {"401", Reply::json(401, "{}"), {failure_codes::FailureCode::auth_expired, "客户端登录已过期，请重新登录后再启动", false}},
      {"403", Reply::json(403, "{}"), {failure_codes::FailureCode::access_denied, "当前用户没有此账号的浏览器使用权限", false}},
      {"404", Reply::json(404, "{}"), {failure_codes::FailureCode::account_not_found, "账号或浏览器环境已不存在，请刷新账号列表", false}},
      {"302 is not followed", Reply{302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}},
       {failure_codes::FailureCode::login_configuration_invalid, "账号登录配置无效，请检查站点和登录方式", false}},
      {"418", Reply::json(418, "{}"), {failure_codes::FailureCode::login_configuration_invalid, "账号登录配置无效，请检查站点和登录方式", false}},
      {"blank user name, no password", Reply::json(200, R"({"username":" \t","dsl":{}})"),
       {failure_codes::FailureCode::credentials_missing, "此账号未保存登录邮箱或用户名，请先补充后再启动", false}},
      {"empty steps", Reply::json(200, R"({"username":"u","password":"p","dsl":{"steps":[],
          "selectors":{"login.emailInput":["#e"],"login.passwordInput":["#p"]}}})"),
       {failure_codes::FailureCode::login_configuration_invalid, "账号登录配置不完整，请检查站点和登录方式", false}},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    pauses.clear();
    cloud.on("GET", kPackagePath, c.reply);
    expect_failure(run(token_of("alice")), c.expected, c.name);
    // One request shows both that there was no retry and, for the 302, that the redirect was not
    // followed.
    EXPECT_EQ(cloud.requests_to(kPackagePath).size(), 1u) << c.name;
    EXPECT_TRUE(recorded_pauses().empty()) << c.name;
  }
}

TEST_F(Preflight, ARetryableFailureThenAGoodPackagePasses) {
  // The replies are used in order: 500 for the first try, the good package for the second. One
  // pause of 250 ms lies between them, and the pass is remembered like a direct one.
  cloud.on_sequence("GET", kPackagePath, {Reply::json(500, "{}"), Reply::json(200, kGoodPackage)});
  ASSERT_TRUE(run(token_of("alice")).has_value());
  EXPECT_EQ(cloud.requests_to(kPackagePath).size(), 2u);
  EXPECT_EQ(recorded_pauses(), (std::vector<std::chrono::milliseconds>{250ms}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(Preflight, ASignOutDuringTheRequestDropsEvenAGoodPackage) {
  store_session_of("alice");
  // The handler clears the session while the request is under way, that is after the token was
  // chosen and before the reply is judged.
  cloud.on("GET", kPackagePath, [](const testsupport::Recorded&) {
    (void)session::store::clear();
    return Reply::json(200, kGoodPackage);
  });
  // The caller's token is still fresh, and without a stored session such a token is accepted in
  // other tests. Losing the session during the request is what makes it unusable here, so the
  // session has to be looked at again after the reply.
  expect_failure(run(token_of("alice")), preflight_failure::no_usable_token());
  EXPECT_EQ(cloud.requests_to(kPackagePath).size(), 1u);
  EXPECT_EQ(cache.size(), 0u) << "a failed preflight is not remembered";
}

TEST(PreflightTarget, IdsFirstThenTheExactBase) {
  constexpr std::string_view kBase = "https://api.example.test/api/v1";
  struct Case {
    const char* name;
    std::string_view base, shop, profile;
    std::optional<LoginPreflightFailure> expected;  // nullopt: passes
  };
  // Trailing slashes are ignored; apart from that the base must match character for character, so
  // even a capital letter in the host fails. The ids are checked first: with base "nope" and an
  // empty shop, the shop decides the error.
  const Case cases[] = {
      {"exact", kBase, "shop_1", "P-2", std::nullopt},
      {"one trailing slash", "https://api.example.test/api/v1/", "s", "p", std::nullopt},
      {"two trailing slashes", "https://api.example.test/api/v1//", "s", "p", std::nullopt},
      {"letter case", "https://API.example.test/api/v1", "s", "p", preflight_failure::base_invalid()},
      {"another path segment", "https://api.example.test/api/v1/x", "s", "p", preflight_failure::base_invalid()},
      {"leading white space", " https://api.example.test/api/v1", "s", "p", preflight_failure::base_invalid()},
      {"plain http", "http://api.example.test/api/v1", "s", "p", preflight_failure::base_invalid()},
      {"only slashes", "///", "s", "p", preflight_failure::base_invalid()},
      {"empty shop before a wrong base", "nope", "", "p", preflight_failure::environment_mismatch()},
      {"empty profile", kBase, "s", "", preflight_failure::environment_mismatch()},
      {"dot in the profile", kBase, "s", "p.1", preflight_failure::environment_mismatch()},
      {"non-ASCII letter in the profile", kBase, "s", "prøfile", preflight_failure::environment_mismatch()},
      {"slash in the shop", kBase, "s/../x", "p", preflight_failure::environment_mismatch()},
      {"percent in the shop", kBase, "s%2F", "p", preflight_failure::environment_mismatch()},
  };
  for (const auto& c : cases) {
    auto result = validate_target(c.base, c.shop, c.profile, kBase);
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    }
  }
  // Without the fourth argument the base is compared with the built-in default.
  EXPECT_TRUE(validate_target("https://api.vorlix.com/api/v1", "s", "p").has_value()) << "the default base";
}

TEST(PreflightPackage, ChecksInOrder) {
  const auto user = preflight_failure::username_missing();
  const auto password = preflight_failure::password_missing();
  const auto playbook = preflight_failure::playbook_incomplete();
  // Both arguments are raw JSON inserted as they are, which allows wrong types as well as lists.
  // The single step 1 is enough for a non-empty list, so the outcome depends on the selectors
  // alone.
  auto with_selectors = [](std::string_view email, std::string_view pw) {
    return R"({"username":"u","password":"p","dsl":{"steps":[1],"selectors":{"login.emailInput":)" +
           std::string(email) + R"(,"login.passwordInput":)" + std::string(pw) + "}}}";
  };
  struct Case {
    const char* name;
    std::string package;
    std::optional<LoginPreflightFailure> expected;
  };
  const Case cases[] = {
      {"complete", kGoodPackage, std::nullopt},
      {"white-space user name and no password", R"({"username":" ","dsl":{}})", user},
      {"ideographic space is blank", R"({"username":"\u3000"})", user},
      {"user name not a text", R"({"username":5,"password":"p"})", user},
      {"not an object", "[]", user},
      {"empty password", R"({"username":"u","password":""})", password},
      {"password not a text", R"({"username":"u","password":1})", password},
      {"no dsl", R"({"username":"u","password":"p"})", playbook},
      {"steps not a list", R"({"username":"u","password":"p","dsl":{"steps":{}}})", playbook},
      {"empty steps", R"({"username":"u","password":"p","dsl":{"steps":[],"selectors":{}}})", playbook},
      {"a number, a blank and one real selector", with_selectors(R"([1," ","#e"])", R"(["#p"])"), std::nullopt},
      {"numbers only", with_selectors("[1,2]", R"(["#p"])"), playbook},
      {"empty list", with_selectors(R"(["#e"])", "[]"), playbook},
      {"selector not a list", with_selectors(R"("#e")", R"(["#p"])"), playbook},
      {"selectors not an object", R"({"username":"u","password":"p","dsl":{"steps":[1],"selectors":[]}})", playbook},
      {"the dotted name is one member",
       R"({"username":"u","password":"p","dsl":{"steps":[1],"selectors":{"login":{"emailInput":["#e"],"passwordInput":["#p"]}}}})",
       playbook},
  };
  for (const auto& c : cases) {
    auto result = validate_package(json::parse(c.package).value());
    if (!c.expected) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().to_text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    }
  }
}

// The package reader retries by kind; the text the user sees says whether a retry may
// help. Both must agree for every kind and every status class.
TEST(PreflightFailureKinds, RetryAgreesWithTheText) {
  using K = login_work::PackageErrc;
  struct Case {
    login_work::PackageFailure failure;
    LoginPreflightFailure text;
  };
  // The numbers sit on the edges of the status classes: 499 and 600 enclose the server errors 500
  // to 599, and 428 is next to the throttling status 429. Kinds without a status leave that field
  // at its default.
  const Case cases[] = {
      {{K::environment_mismatch}, preflight_failure::environment_mismatch()},
      {{K::base_invalid}, preflight_failure::base_invalid()},
      {{K::no_usable_token}, preflight_failure::no_usable_token()},
      {{K::client_unavailable}, preflight_failure::client_unavailable()},
      {{K::no_response}, preflight_failure::no_response()},
      {{K::unreadable_reply}, preflight_failure::unreadable_reply()},
      {{K::username_missing}, preflight_failure::username_missing()},
      {{K::password_missing}, preflight_failure::password_missing()},
      {{K::playbook_incomplete}, preflight_failure::playbook_incomplete()},
      {{K::refused, 400}, preflight_failure::for_status(400)},
      {{K::refused, 401}, preflight_failure::for_status(401)},
      {{K::refused, 403}, preflight_failure::for_status(403)},
      {{K::refused, 404}, preflight_failure::for_status(404)},
      {{K::refused, 428}, preflight_failure::for_status(428)},
      {{K::refused, 429}, preflight_failure::for_status(429)},
      {{K::refused, 499}, preflight_failure::for_status(499)},
      {{K::refused, 500}, preflight_failure::for_status(500)},
      {{K::refused, 599}, preflight_failure::for_status(599)},
      {{K::refused, 600}, preflight_failure::for_status(600)},
      {{K::refused, 302}, preflight_failure::for_status(302)},
  };
  for (const auto& c : cases) {
    const auto mapped = preflight_failure::of(c.failure);
    EXPECT_EQ(mapped, c.text) << c.text.to_text() << " status " << c.failure.status;
    // The retry loop and the text shown take their decision from two separate functions. If they
    // disagreed, a user could be told to try again after a failure that is never retried, or the
    // reverse.
    EXPECT_EQ(login_work::retryable(c.failure), mapped.retryable) << mapped.to_text() << " status " << c.failure.status;
  }
}

TEST(PreflightFailureWriters, ObjectAndCompactText) {
  const auto failure = preflight_failure::for_status(429);
  // Compared as strings, so the order of the members counts, not just their values.
  EXPECT_EQ(json::dump_compact(failure.to_json()), failure.to_text());
  EXPECT_EQ(failure.to_text(), R"({"code":"REQUEST_THROTTLED","message":"登录检查暂时繁忙，请稍后重试","retryable":true})");
  EXPECT_EQ(preflight_failure::environment_mismatch().to_text(),
            R"({"code":"ENVIRONMENT_MISMATCH","message":"账号或浏览器环境标识无效","retryable":false})");
}

}  // namespace
}  // namespace vorlix::launch
