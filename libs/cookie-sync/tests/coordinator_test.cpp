// The coordinator's record, the registry and its queries, the token rule, the failure
// routing and the cookie-set rules, without a browser.

#include "vorlix/cookie_sync/coordinator.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "manual_clock.h"
#include "vorlix/jwt/claims.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::cookie_sync {
namespace {

using testing::ManualClock;
using Json = json::Json;

// In milliseconds, as the clock counts. Token and cookie expiries are in seconds, hence the kNow /
// 1000 wherever one is built.
constexpr std::int64_t kNow = 1'700'000'000'000;

std::string jwt(const Json& payload) { return testsupport::unsigned_jwt(payload); }
// With the fixed organization, the owner of such a token reads "u1:org" for the sub "u1". The
// default expiry is one hour after kNow, in seconds: 1'700'003'600.
std::string token_of(const std::string& sub, std::int64_t exp = kNow / 1000 + 3600) {
  return jwt({{"sub", sub}, {"organization_id", "org"}, {"exp", exp}});
}

// A registry on a clock the test moves by hand. Member order matters: env takes the clock declared
// before it, and revoked is declared before reg so that it is destroyed after it. The observer
// captures this, so an Env must stay where it was constructed and not be copied or moved.
struct Env {
  testsupport::TempHome home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  SyncEnv env{testsupport::run_time(), clock};
  std::vector<std::string> revoked;  // the accounts the revocation observer heard of
  Registry reg{RegistryOptions{.revoked = [this](std::string_view account) { revoked.emplace_back(account); }}};
  std::shared_ptr<Coordinator> begin(const std::string& account, const std::string& profile = "p1",
                                     const std::string& token = token_of("u1"), bool temporary = false) {
    return reg.begin(env, account, profile, std::nullopt, token, temporary);
  }
};

// Sets just the three texts. Path and the optionals stay as a new record has them, so each test
// changes only the member it is about.
CookieRecord cookie(std::string name, std::string value, std::string domain = ".a.test") {
  CookieRecord c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  return c;
}

TEST(Registry, ASecondBeginReplacesAndClosesTheFirst) {
  Env e;
  auto first = e.begin("shop1");
  auto second = e.begin("shop1");
  EXPECT_TRUE(first->is_closed()) << "two sync loops must never act for one account";
  EXPECT_FALSE(second->is_closed());
  EXPECT_EQ(e.reg.find("shop1"), second);
  EXPECT_EQ(first->status().phase, "closed");
  // Statuses are asked for by owner, the token's sub and organization joined by a colon. One entry
  // for two begins shows that the replaced coordinator is no longer listed.
  const auto listed = e.reg.statuses("u1:org");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(e.reg.find("shop1")->status().account_name, kDefaultAccountName);
}

// A pass that was already running when the claim was lost fails on its own terms
// afterwards; the revocation's reason stays, not retryable.
TEST(Coordinator, ARevocationsReasonOutlivesLaterFailures) {
  Env e;
  auto co = e.begin("shop1");
  co->revoke(SyncFailure{SyncErrc::lease_revoked, "账号运行租约已失效"});
  // On a coordinator that was not revoked, this call would record its own message with phase
  // "error" and be retryable.
  co->fail("会话尚未通过恢复核验", true);
  const auto s = co->status();
  EXPECT_EQ(s.phase, "lease_lost");
  EXPECT_EQ(s.error, "账号运行租约已失效");
  EXPECT_FALSE(s.retryable);
  co->closed();
}

// Begin is what prunes, so each step starts an unrelated account to trigger it. The limit is
// inclusive: at 86'399'999 ms the closed entry is still found, at exactly 86'400'000 ms it is
// gone. The open entry is just as old and stays.
TEST(Registry, PruningDropsOnlyClosedEntriesIdleForADay) {
  Env e;
  auto closed = e.begin("old-closed");
  auto open = e.begin("old-open");
  closed->closed();
  e.clock->advance(std::chrono::milliseconds(86'400'000 - 1));
  e.begin("trigger1");
  EXPECT_TRUE(e.reg.find("old-closed")) << "one millisecond short of a day";
  e.clock->advance(std::chrono::milliseconds(1));
  e.begin("trigger2");
  EXPECT_FALSE(e.reg.find("old-closed"));
  EXPECT_TRUE(e.reg.find("old-open"));
}

TEST(Status, PhaseAndFailFollowTheirRules) {
  Env e;
  auto co = e.begin("shop1");
  struct Case {
    std::string message;
    SyncErrc kind;
    bool retryable;
    std::string phase;
  };
  // The kind and the retryable flag give the phase, not the text: two different messages of kind
  // binding_lost both give "binding_conflict". The last case has kind failed and is "blocked"
  // because it is not retryable; with a retry allowed the same kind gives "error".
  const Case cases[] = {
      {"管理员暂停 租约", SyncErrc::paused, false, "admin_paused"},
      {"浏览器实例已更换", SyncErrc::binding_lost, false, "binding_conflict"},
      {"账号目录归属已变化", SyncErrc::binding_lost, false, "binding_conflict"},
      {"账号运行租约已失效", SyncErrc::lease_revoked, false, "lease_lost"},
      {"账号同步网络中断", SyncErrc::network, true, "error"},
      {"别的", SyncErrc::failed, false, "blocked"},
  };
  for (const auto& c : cases) {
    // All cases run on one coordinator, so each failure also has to overwrite the message, phase
    // and flag of the one before.
    co->fail(SyncFailure{c.kind, c.message}, c.retryable);
    auto s = co->status();
    EXPECT_EQ(s.phase, c.phase) << c.message;
    EXPECT_EQ(s.error, c.message);
    EXPECT_EQ(s.retryable, c.retryable);
  }
  // Moving on to a normal phase clears the recorded error, here that of the last case.
  co->phase("synced");
  EXPECT_FALSE(co->status().error);
  co->closed();
  co->phase("uploading");
  EXPECT_EQ(co->status().phase, "closed") << "phase after close changes nothing";
  co->fail("网络中断", true);
  EXPECT_EQ(co->status().phase, "error") << "fail still records after close";
  auto local = e.begin("shop2");
  // Once the browser is used locally, the phase stays "local_only" whatever fails. An
  // administrator's pause then shows in assistance instead of as "admin_paused".
  local->use_local_browser("why");
  local->fail(SyncFailure{SyncErrc::paused, "管理员"}, false);
  EXPECT_EQ(local->status().phase, "local_only");
  EXPECT_EQ(local->status().assistance, "paused");
}

TEST(Status, ReceiptReadsVersionFlagsAndTime) {
  Env e;
  auto co = e.begin("shop1");
  // The time carries an offset of eight hours and four fraction digits. It is converted to UTC and
  // cut to milliseconds, so .2509 gives 250 and not 251.
  co->receipt(Json::parse(R"({"version":7,"browserBound":true,"syncPaused":true,"updatedAt":"2024-05-01T10:00:00.2509+08:00"})"));
  auto s = co->status();
  EXPECT_EQ(s.version, 7);
  EXPECT_TRUE(s.browser_bound);
  EXPECT_TRUE(s.sync_paused);
  EXPECT_EQ(s.last_uploaded_at, 1714528800250);  // 02:00:00.250 UTC
  // A receipt replaces what the last one said and does not merge with it: the version and upload
  // time it lacks become unset. The text "yes" is not a boolean and counts as false.
  co->receipt(Json::parse(R"({"browserBound":"yes"})"));
  s = co->status();
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.browser_bound);
  EXPECT_FALSE(s.last_uploaded_at);
  const auto text = s.to_value().dump();
  EXPECT_TRUE(text.starts_with(R"({"accountId":"shop1","profileId":"p1","accountName":"浏览器账号","phase":"fetching")"))
      << text;
  // Counted while version and upload time are unset. A member added to the status object or
  // dropped from it has to change this number.
  EXPECT_EQ(s.to_value().size(), 21u);
}

TEST(Token, TheLaunchTokenOnlyWithoutASessionAndWhileFresh) {
  Env e;
  auto bad = e.begin("shop1", "p1", "not-a-jwt");
  EXPECT_EQ(bad->token().error().message, "登录身份无法确认，请重新登录客户端");
  auto fresh = e.begin("shop2", "p1", token_of("u1"));
  EXPECT_EQ(*fresh->token(), token_of("u1"));
  auto stale = e.begin("shop3", "p1", token_of("u1", kNow / 1000 + 30));
  EXPECT_EQ(stale->token().error().message, "登录已过期，请重新登录客户端") << "exp = now + 30 is not fresh";
  // Without an organization the owner still ends in the colon, while an empty sub gives no owner
  // at all.
  EXPECT_EQ(owner_of(jwt({{"sub", "u1"}})), "u1:");
  EXPECT_FALSE(owner_of(jwt({{"sub", ""}})));
  // This exp is a floating-point number far beyond kNow / 1000, which is 1.7e9, and the token is
  // still not accepted: a late expiry alone is not enough.
  EXPECT_FALSE(fresh_original_token(jwt({{"sub", "u"}, {"exp", 1e12}}), kNow));
}

// Each failure the sync meets, with the kind its source gives it: the kind alone decides.
TEST(Routing, EveryClaimClientTextIsRoutedDeliberately) {
  using K = SyncErrc;
  // The text only labels a failed expectation; none of the functions under test receives it. Texts
  // that share a kind therefore must share a route.
  struct Case {
    std::string_view text;
    SyncErrc kind;
    bool revoke;
    bool retryable;
    std::string_view phase;  // of the failure recorded with that retryable value
  };
  // The phase alone does not tell what happens to the claim: claim_lost and blocked both show
  // "blocked", but only claim_lost revokes. Likewise failed and network are both retried as
  // "error", but only network counts as a network failure.
  const Case cases[] = {
      // transient: retried
      {"账号同步网络中断", K::network, false, true, "error"},
      {"账号同步服务器暂时不可用", K::network, false, true, "error"},
      {"账号同步请求过于频繁，服务暂时不可用，请稍后重试", K::network, false, true, "error"},
      {"账号运行响应无效", K::failed, false, true, "error"},
      {"读取浏览器会话超时", K::failed, false, true, "error"},
      {"同步回执版本异常", K::failed, false, true, "error"},
      {"无法记录上传意图", K::failed, false, true, "error"},
      // an administrator's pause: kept, not retried as an error, not revoked
      {"管理员已暂停账号同步", K::paused, false, false, "admin_paused"},
      {"管理员已暂停账号同步，本地变化已保留", K::paused, false, false, "admin_paused"},
      // refusals no retry can fix: revoked
      {"会话版本冲突，已停止同步", K::claim_lost, true, false, "blocked"},
      {"账号运行租约已失效", K::lease_revoked, true, false, "lease_lost"},
      {"浏览器进程或实例已更换，已停止操作", K::binding_lost, true, false, "binding_conflict"},
      {"账号目录归属已变化，已停止操作", K::binding_lost, true, false, "binding_conflict"},
      {"Cookie 已被其他运行成员修改，本地会话已保留", K::claim_lost, true, false, "blocked"},
      {"浏览器会话与运行成员不匹配，已停止操作", K::claim_lost, true, false, "blocked"},
      {"运行会话已变化，已停止同步", K::claim_lost, true, false, "blocked"},
      {"同步回执账号不匹配", K::claim_lost, true, false, "blocked"},
      {"请升级客户端以使用浏览器归属协议", K::claim_lost, true, false, "blocked"},
      {"服务端尚不支持账号隔离协议", K::claim_lost, true, false, "blocked"},
      {"原设备会话尚未完成同步，请先在原设备完成移交", K::claim_lost, true, false, "blocked"},
      {"恢复状态已变化，请刷新后重新确认", K::claim_lost, true, false, "blocked"},
      // not retried, nothing to revoke
      {"不支持丢弃分区 Cookie，已停止上传", K::blocked, false, false, "blocked"},
      {"登录身份已切换，会话同步已暂停", K::blocked, false, false, "blocked"},
      {"登录已过期，请重新登录客户端", K::blocked, false, false, "blocked"},
      {"请升级并重新启动账号浏览器，不支持旧会话协议", K::blocked, false, false, "blocked"},
  };
  for (const auto& c : cases) {
    auto route = route_sync_failure(c.kind);
    EXPECT_EQ(route.revoke, c.revoke) << c.text;
    EXPECT_EQ(route.retryable, c.retryable) << c.text;
    // The phase is worked out from the retryable value just routed, not from the expected one, so
    // the two functions are checked as a chain.
    EXPECT_EQ(failure_phase(c.kind, route.retryable), c.phase) << c.text;
    EXPECT_EQ(network_failure(c.kind), c.kind == K::network) << c.text;
  }
}

// Only a DevTools error that says another browser (or another process) answers at the
// port is a lost binding; any other failure of the browser is a step to retry.
TEST(Routing, DevToolsErrorsLoseTheBindingOnlyWhenAnotherBrowserAnswers) {
  using C = cdp::CdpErrc;
  struct Case {
    cdp::CdpErrc kind;
    SyncErrc expected;
  };
  const Case cases[] = {
      {C::browser_replaced, SyncErrc::binding_lost}, {C::process_unknown, SyncErrc::binding_lost},
      {C::process_foreign, SyncErrc::binding_lost},  {C::browser_not_ready, SyncErrc::failed},
      {C::timeout, SyncErrc::failed},                {C::connect, SyncErrc::failed},
      {C::page_not_ready, SyncErrc::failed},         {C::uuid_invalid, SyncErrc::failed},
  };
  for (const auto& c : cases) {
    // The error's texts are left empty, so the kind is all that failure_of can go by. The message
    // has to come through unchanged.
    const cdp::CdpError error{c.kind, "", "", ""};
    const auto failure = failure_of(error);
    EXPECT_EQ(failure.kind, c.expected) << error.message();
    EXPECT_EQ(failure.message, error.message());
  }
}

// Covers the registry's lookups by profile, account and token. Two accounts share one profile,
// which stays owned until both are closed; the account's owner can still be looked up after its
// coordinator has closed.
TEST(Queries, ProfilesOwnersAndInstances) {
  Env e;
  auto a = e.begin("acc-a", "shared-profile");
  auto b = e.begin("acc-b", "shared-profile");
  a->closed();
  EXPECT_TRUE(e.reg.owns_profile("shared-profile"));
  b->closed();
  EXPECT_FALSE(e.reg.owns_profile("shared-profile"));
  EXPECT_FALSE(e.reg.owns_profile("unknown"));
  EXPECT_EQ(e.reg.owner_for_account("acc-a"), "u1:org");
  EXPECT_FALSE(e.reg.owner_for_account("nobody"));

  auto temp = e.begin("temp", "p", token_of("u1"), true);
  // Each refusal has its own cause and text: no instance bound yet here, then another owner's
  // token, an account the registry does not know, and a token whose identity cannot be read.
  EXPECT_EQ(e.reg.bound_instance_for("temp", token_of("u1"), false).error().message, "账号浏览器实例未确认，请重新启动");
  temp->bind_instance(cdp::BrowserInstance("http://127.0.0.1:1", "ws://127.0.0.1:1/devtools/browser/x"));
  EXPECT_TRUE(e.reg.bound_instance_for("temp", token_of("u1"), false));
  EXPECT_EQ(e.reg.bound_instance_for("temp", token_of("u2"), false).error().message,
            "账号浏览器已关闭或会话校验未通过，请重新启动");
  EXPECT_EQ(e.reg.bound_instance_for("none", token_of("u1"), false).error().message,
            "该账号没有已验证的浏览器实例，请重新启动");
  EXPECT_EQ(e.reg.bound_instance_for("temp", "x", false).error().message, "登录身份无法确认，请重新登录客户端");

  auto local = e.begin("local");
  local->bind_instance(cdp::BrowserInstance("http://127.0.0.1:1", "ws://127.0.0.1:1/devtools/browser/x"));
  local->use_local_browser("r");
  // The last argument decides whether a browser in local use is acceptable: the same account and
  // token find the instance with true and are refused with false.
  EXPECT_TRUE(e.reg.bound_instance_for("local", token_of("u1"), true));
  EXPECT_FALSE(e.reg.bound_instance_for("local", token_of("u1"), false));
  // The warning is a fixed text and does not contain the reason given to use_local_browser. An
  // account not in local use has no warning.
  EXPECT_EQ(e.reg.local_browser_warning("local"), "浏览器已打开，云同步暂停；本地会话已保留，可继续使用");
  EXPECT_FALSE(e.reg.local_browser_warning("temp"));

  e.reg.assistance_state("local", "running", std::nullopt);
  EXPECT_EQ(local->status().assistance, "running");
  EXPECT_FALSE(local->status().assistance_reason);
  e.reg.assistance_state("unknown", "running", "x");  // ignored
}

// Revoking is not reduced to one notice: two calls tell the observer twice, and the later reason
// replaces the earlier one. A plain phase change afterwards does not clear the error, although it
// does so after an ordinary failure. The bound instance can no longer be looked up.
TEST(Revoke, TellsTheObserverEachTimeAndBlocksInstanceLookups) {
  Env e;
  auto co = e.begin("revoke-shop", "p", token_of("u1"), true);
  co->bind_instance(cdp::BrowserInstance("http://127.0.0.1:1", "ws://127.0.0.1:1/devtools/browser/x"));
  co->revoke("first");
  co->revoke("second");
  EXPECT_EQ(e.revoked, (std::vector<std::string>{"revoke-shop", "revoke-shop"}));
  co->phase("unchanged");  // a pass that began before the revocation ends
  auto s = co->status();
  EXPECT_EQ(s.error, "second");
  EXPECT_FALSE(s.retryable);
  EXPECT_EQ(e.reg.bound_instance_for("revoke-shop", token_of("u1"), false).error().message,
            "账号浏览器已关闭或会话校验未通过，请重新启动");
}

// Three ways out of a launch: a guard destroyed while armed closes the coordinator and records
// that the launch did not finish, an error already recorded is kept instead of that text, and a
// disarmed guard leaves the coordinator open.
TEST(LaunchGuardTest, DroppedArmedRecordsAndCloses) {
  Env e;
  auto co = e.begin("shop1");
  { LaunchGuard guard(co); }
  EXPECT_TRUE(co->is_closed());
  EXPECT_EQ(co->status().error, "启动未完成，尚未确认会话恢复，请重试");
  EXPECT_EQ(co->status().phase, "error");
  auto kept = e.begin("shop2");
  // Recorded before the guard exists, so the guard finds an error in place and must not write its
  // own over it.
  kept->fail("先前的错误", false);
  { LaunchGuard guard(kept); }
  EXPECT_EQ(kept->status().error, "先前的错误");
  auto fine = e.begin("shop3");
  {
    LaunchGuard guard(fine);
    // Has to come before the end of the block, because the guard acts in its destructor.
    guard.disarm();
  }
  EXPECT_FALSE(fine->is_closed());
}

// A browser may report any number as an expiry: positive values are truncated toward
// zero, values past the signed 64-bit range saturate, the rest make a session cookie.
TEST(CookieSets, ParseCookiesExpiryRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    // JSON text placed into the cookie as it stands, so that signed, unsigned and floating-point
    // numbers all pass through the JSON reader.
    const char* expires;
    std::optional<std::int64_t> parsed;
  };
  // The sign is judged before the fraction is cut: 0.5 is positive and becomes an expiry of 0,
  // while a plain 0 gives no expiry. 9223372036854775808 is one more than the signed maximum and
  // is held at that maximum instead of wrapping to a negative number.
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
    auto parsed = parse_cookies(
        Json::parse(std::string(R"([{"name":"a","value":"1","domain":".a.test","path":"/","expires":)") + c.expires + "}]"));
    ASSERT_TRUE(parsed) << c.name;
    ASSERT_EQ(parsed->first.size(), 1u) << c.name;
    EXPECT_EQ(parsed->first[0].expires, c.parsed) << c.name;
  }
}

TEST(CookieSets, ParseDiffRestorableAndMatch) {
  auto parsed = parse_cookies(Json::parse(R"([
    {"name":"a","value":"1","domain":".a.test","path":"/","expires":-1},
    {"name":"p","value":"1","domain":".a.test","path":"/","partitionKey":null},
    {"name":"q","value":"1","domain":".a.test","path":"/","partitionKeyOpaque":true},
    {"name":"b","value":"2","domain":".a.test","path":"/","expires":2.9}])"));
  ASSERT_TRUE(parsed);
  // The second part of the result counts the partitioned cookies left out of the list. A
  // partitionKey of null counts here, so both "p" and "q" are left out; decode_snapshot_cookies,
  // by contrast, ignores a null one.
  EXPECT_EQ(parsed->second, 2u);
  ASSERT_EQ(parsed->first.size(), 2u);
  EXPECT_FALSE(parsed->first[0].expires);
  EXPECT_EQ(parsed->first[1].expires, 2);
  // An item without its value and domain fails the whole list; it is not skipped or counted.
  EXPECT_EQ(parse_cookies(Json::parse(R"([{"name":"a"}])")).error().message, "Cookie格式异常");

  auto a = cookie("a", "1");
  auto a_expired_minus = a;
  a_expired_minus.expires = -1;
  auto a_http = a;
  a_http.http_only = false;
  auto a_http_true = a;
  a_http_true.http_only = true;
  // An expiry of -1 equals no expiry, and httpOnly false equals httpOnly unset, so neither pair is
  // a change. Only httpOnly true against unset is one.
  EXPECT_TRUE(diff_empty(cookie_diff({a_expired_minus}, {a})));
  EXPECT_TRUE(diff_empty(cookie_diff({a}, {a_http})));
  EXPECT_EQ(cookie_diff({a}, {a_http_true}).changed.size(), 1u);
  auto moved = a;
  moved.path = "/x";
  // The path is part of a cookie's identity, so moving a cookie is one removal and one addition,
  // not a change.
  auto d = cookie_diff({a}, {moved});
  EXPECT_EQ(d.added.size(), 1u);
  EXPECT_EQ(d.removed.size(), 1u);

  auto none_insecure = cookie("n", "1");
  none_insecure.same_site = SameSite::None;
  auto zero = cookie("z", "1");
  zero.expires = 0;
  auto past = cookie("p", "1");
  past.expires = kNow / 1000;
  // Two of the four are dropped: SameSite None without secure, and an expiry equal to the current
  // second, which counts as past already. An expiry of 0 is kept, as is the cookie without one,
  // and the order stays: "z", then "a".
  auto kept = restorable_cookies({none_insecure, zero, past, a}, kNow);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "z");

  auto b = cookie("b", "2");
  // Both lists have two entries, so comparing sizes would not be enough, nor would looking up the
  // cookies of one side only. The repeated cookie is tried on either side for that reason; order,
  // as the swapped pair shows, does not matter.
  EXPECT_FALSE(restored_matches({a, a}, {a, b})) << "a jar missing a cookie is never confirmed";
  EXPECT_FALSE(restored_matches({a, b}, {a, a}));
  EXPECT_TRUE(restored_matches({a, b}, {b, a}));
  EXPECT_TRUE(restored_matches({}, {}));
  EXPECT_FALSE(restored_matches({a}, {cookie("a", "other")}));
}

}  // namespace
}  // namespace vorlix::cookie_sync
