// The coordinator's record, the registry and its queries and the token rule, without a
// browser.

#include "vorlix/sync_engine/coordinator.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "vorlix/testsupport/manual_wall_clock.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/jwt/claims.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::sync_engine {
namespace {

using namespace cookie_sync;
using namespace account_claim;

using testsupport::ManualWallClock;
using Json = json::Json;

// Milliseconds, while a token's `exp` is in seconds, hence the division by 1000 wherever a token
// is built.
constexpr std::int64_t kNow = 1'700'000'000'000;

std::string jwt(const Json& payload) { return testsupport::unsigned_jwt(payload); }
// With the default expiry the token ends at 1'700'003'600 s, an hour after the clock's start. Its
// owner reads as "u1:org" for sub "u1".
std::string token_of(const std::string& sub, std::int64_t exp = kNow / 1000 + 3600) {
  return jwt({{"sub", sub}, {"organization_id", "org"}, {"exp", exp}});
}

// One registry on a clock that moves only when a test advances it, so expiry and pruning can be
// checked to the millisecond.
struct Env {
  testsupport::TempHome home;
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(kNow);
  SyncEnv env{testsupport::run_time(), clock};
  // Declared before `reg`, so it is destroyed after it: the observer writes into this vector and
  // must not outlive it. The observer also captures `this`, so an Env has to stay where it was
  // built.
  std::vector<std::string> revoked;  // the accounts the revocation observer heard of
  Registry reg{RegistryOptions{.revoked = [this](std::string_view account) { revoked.emplace_back(account); }}};
  std::shared_ptr<Coordinator> begin(const std::string& account, const std::string& profile = "p1",
                                     const std::string& token = token_of("u1"), bool temporary = false) {
    return reg.begin(env, account, profile, std::nullopt, token, temporary);
  }
};

// Beginning again for the same account swaps the map's entry; the old coordinator lives on only
// through the handle held here, and is closed.
TEST(Registry, ASecondBeginReplacesAndClosesTheFirst) {
  Env e;
  auto first = e.begin("shop1");
  auto second = e.begin("shop1");
  EXPECT_TRUE(first->is_closed()) << "two sync loops must never act for one account";
  EXPECT_FALSE(second->is_closed());
  EXPECT_EQ(e.reg.find("shop1"), second);
  EXPECT_EQ(first->status().phase, "closed");
  const auto listed = e.reg.statuses("u1:org");
  ASSERT_EQ(listed.size(), 1u);
  // No account name was passed to begin, so the default one is shown.
  EXPECT_EQ(e.reg.find("shop1")->status().account_name, kDefaultAccountName);
}

// A pass that was already running when the claim was lost fails on its own terms
// afterwards; the revocation's reason stays, not retryable.
TEST(Coordinator, ARevocationsReasonOutlivesLaterFailures) {
  Env e;
  auto co = e.begin("shop1");
  co->revoke(SyncFailure{SyncErrc::lease_revoked, "账号运行租约已失效"});
  // This is the late failure: it asks for a retryable error, yet neither its text, its phase nor
  // its flag may replace what the revocation recorded.
  co->fail("会话尚未通过恢复核验", true);
  const auto s = co->status();
  EXPECT_EQ(s.phase, "lease_lost");
  EXPECT_EQ(s.error, "账号运行租约已失效");
  EXPECT_FALSE(s.retryable);
  co->closed();
}

// Pruning runs inside begin, so the two trigger accounts exist only to set it off. Age alone is
// not enough: the open entry is just as old and stays.
TEST(Registry, PruningDropsOnlyClosedEntriesIdleForADay) {
  Env e;
  auto closed = e.begin("old-closed");
  auto open = e.begin("old-open");
  closed->closed();
  e.clock->advance(std::chrono::milliseconds(86'400'000 - 1));
  e.begin("trigger1");
  EXPECT_TRUE(e.reg.find("old-closed")) << "one millisecond short of a day";
  // The age is now exactly 86'400'000 ms, which already counts as a day, so the limit is
  // inclusive.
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
  // The phase follows the error kind, not the wording: the first message also mentions the lease,
  // yet its paused kind gives "admin_paused". The rows share one coordinator, and each failure
  // replaces the one before. The lease row goes through fail rather than revoke, so it does not
  // stick and the network row after it can still set "error".
  const Case cases[] = {
      {"管理员暂停 租约", SyncErrc::paused, false, "admin_paused"},
      {"浏览器实例已更换", SyncErrc::binding_lost, false, "binding_conflict"},
      {"账号目录归属已变化", SyncErrc::binding_lost, false, "binding_conflict"},
      {"账号运行租约已失效", SyncErrc::lease_revoked, false, "lease_lost"},
      {"账号同步网络中断", SyncErrc::network, true, "error"},
      {"别的", SyncErrc::failed, false, "blocked"},
  };
  for (const auto& c : cases) {
    co->fail(SyncFailure{c.kind, c.message}, c.retryable);
    auto s = co->status();
    EXPECT_EQ(s.phase, c.phase) << c.message;
    EXPECT_EQ(s.error, c.message);
    EXPECT_EQ(s.retryable, c.retryable);
  }
  // An ordinary phase change clears the error left by the last row.
  co->phase("synced");
  EXPECT_FALSE(co->status().error);
  co->closed();
  co->phase("uploading");
  EXPECT_EQ(co->status().phase, "closed") << "phase after close changes nothing";
  co->fail("网络中断", true);
  EXPECT_EQ(co->status().phase, "error") << "fail still records after close";
  auto local = e.begin("shop2");
  // In local mode a failure leaves the phase at "local_only"; the pause shows up in the assistance
  // state instead.
  local->use_local_browser("why");
  local->fail(SyncFailure{SyncErrc::paused, "管理员"}, false);
  EXPECT_EQ(local->status().phase, "local_only");
  EXPECT_EQ(local->status().assistance, "paused");
}

TEST(Status, ReceiptReadsVersionFlagsAndTime) {
  Env e;
  auto co = e.begin("shop1");
  // The fraction .2509 is cut to 250 ms, not rounded to 251, and the +08:00 offset is taken off.
  co->receipt(Json::parse(R"({"version":7,"browserBound":true,"syncPaused":true,"updatedAt":"2024-05-01T10:00:00.2509+08:00"})"));
  auto s = co->status();
  EXPECT_EQ(s.version, 7);
  EXPECT_TRUE(s.browser_bound);
  EXPECT_TRUE(s.sync_paused);
  EXPECT_EQ(s.last_uploaded_at, 1714528800250);  // 02:00:00.250 UTC
  // A receipt replaces the earlier values rather than merging: the missing version clears the 7,
  // the missing time clears the upload time, and a string where a boolean belongs counts as false.
  co->receipt(Json::parse(R"({"browserBound":"yes"})"));
  s = co->status();
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.browser_bound);
  EXPECT_FALSE(s.last_uploaded_at);
  // Checks the start of the text, so the order of the first keys matters as well as their values.
  // A change to the field set also has to update the count below.
  const auto text = s.to_value().dump();
  EXPECT_TRUE(text.starts_with(R"({"accountId":"shop1","profileId":"p1","accountName":"浏览器账号","phase":"fetching")"))
      << text;
  EXPECT_EQ(s.to_value().size(), 21u);
}

TEST(Token, TheLaunchTokenOnlyWithoutASessionAndWhileFresh) {
  Env e;
  // begin accepts a token it can't read; the error appears only when the token is asked for.
  auto bad = e.begin("shop1", "p1", "not-a-jwt");
  EXPECT_EQ(bad->token().error().message, "登录身份无法确认，请重新登录客户端");
  auto fresh = e.begin("shop2", "p1", token_of("u1"));
  EXPECT_EQ(*fresh->token(), token_of("u1"));
  // Half a minute of remaining life is already reported as expired, so a launch token needs more
  // than 30 s left.
  auto stale = e.begin("shop3", "p1", token_of("u1", kNow / 1000 + 30));
  EXPECT_EQ(stale->token().error().message, "登录已过期，请重新登录客户端") << "exp = now + 30 is not fresh";
  // Without an organization the separator stays, so "u1:" and "u1:org" are different owners. An
  // empty sub gives no owner at all.
  EXPECT_EQ(owner_of(jwt({{"sub", "u1"}})), "u1:");
  EXPECT_FALSE(owner_of(jwt({{"sub", ""}})));
  // Refused although 1e12 seconds lies far beyond the clock; the literal is a double, not an
  // integer like the other expiries.
  EXPECT_FALSE(fresh_original_token(jwt({{"sub", "u"}, {"exp", 1e12}}), kNow));
}

TEST(Queries, ProfilesOwnersAndInstances) {
  Env e;
  auto a = e.begin("acc-a", "shared-profile");
  auto b = e.begin("acc-b", "shared-profile");
  a->closed();
  EXPECT_TRUE(e.reg.owns_profile("shared-profile"));
  b->closed();
  EXPECT_FALSE(e.reg.owns_profile("shared-profile"));
  EXPECT_FALSE(e.reg.owns_profile("unknown"));
  // The account's coordinator is closed by now, but its entry still names the owner.
  EXPECT_EQ(e.reg.owner_for_account("acc-a"), "u1:org");
  EXPECT_FALSE(e.reg.owner_for_account("nobody"));

  auto temp = e.begin("temp", "p", token_of("u1"), true);
  // Being temporary gets it past the session check, so the refusal comes from the last step, the
  // missing instance.
  EXPECT_EQ(e.reg.bound_instance_for("temp", token_of("u1"), false).error().message, "账号浏览器实例未确认，请重新启动");
  temp->bind_instance(cdp::BrowserInstance("http://127.0.0.1:1", "ws://127.0.0.1:1/devtools/browser/x"));
  EXPECT_TRUE(e.reg.bound_instance_for("temp", token_of("u1"), false));
  // The token itself is readable, but its owner "u2:org" is not the coordinator's "u1:org".
  EXPECT_EQ(e.reg.bound_instance_for("temp", token_of("u2"), false).error().message,
            "账号浏览器已关闭或会话校验未通过，请重新启动");
  EXPECT_EQ(e.reg.bound_instance_for("none", token_of("u1"), false).error().message,
            "该账号没有已验证的浏览器实例，请重新启动");
  EXPECT_EQ(e.reg.bound_instance_for("temp", "x", false).error().message, "登录身份无法确认，请重新登录客户端");

  // This one is not temporary and its restore was never confirmed, so local mode is its only way
  // through, and only when the caller allows it.
  auto local = e.begin("local");
  local->bind_instance(cdp::BrowserInstance("http://127.0.0.1:1", "ws://127.0.0.1:1/devtools/browser/x"));
  local->use_local_browser("r");
  EXPECT_TRUE(e.reg.bound_instance_for("local", token_of("u1"), true));
  EXPECT_FALSE(e.reg.bound_instance_for("local", token_of("u1"), false));
  EXPECT_EQ(e.reg.local_browser_warning("local"), "浏览器已打开，云同步暂停；本地会话已保留，可继续使用");
  EXPECT_FALSE(e.reg.local_browser_warning("temp"));

  e.reg.assistance_state("local", "running", std::nullopt);
  EXPECT_EQ(local->status().assistance, "running");
  EXPECT_FALSE(local->status().assistance_reason);
  e.reg.assistance_state("unknown", "running", "x");  // ignored
}

TEST(Revoke, TellsTheObserverEachTimeAndBlocksInstanceLookups) {
  Env e;
  // Temporary and bound, so the look-up at the end would succeed if the account were not revoked.
  auto co = e.begin("revoke-shop", "p", token_of("u1"), true);
  co->bind_instance(cdp::BrowserInstance("http://127.0.0.1:1", "ws://127.0.0.1:1/devtools/browser/x"));
  co->revoke("first");
  // A second revocation does replace the first one's reason, unlike a later plain failure.
  co->revoke("second");
  EXPECT_EQ(e.revoked, (std::vector<std::string>{"revoke-shop", "revoke-shop"}));
  co->phase("unchanged");  // a pass that began before the revocation ends
  auto s = co->status();
  EXPECT_EQ(s.error, "second");
  EXPECT_FALSE(s.retryable);
  EXPECT_EQ(e.reg.bound_instance_for("revoke-shop", token_of("u1"), false).error().message,
            "账号浏览器已关闭或会话校验未通过，请重新启动");
}

TEST(LaunchGuardTest, DroppedArmedRecordsAndCloses) {
  Env e;
  auto co = e.begin("shop1");
  { LaunchGuard guard(co); }
  // Dropping the guard while armed closes the coordinator and leaves the phase at "error", not the
  // "closed" that replacing a coordinator gives.
  EXPECT_TRUE(co->is_closed());
  EXPECT_EQ(co->status().error, "启动未完成，尚未确认会话恢复，请重试");
  EXPECT_EQ(co->status().phase, "error");
  auto kept = e.begin("shop2");
  // An error recorded before the guard is dropped says more than the guard's general text, so it
  // has to survive.
  kept->fail("先前的错误", false);
  { LaunchGuard guard(kept); }
  EXPECT_EQ(kept->status().error, "先前的错误");
  auto fine = e.begin("shop3");
  {
    LaunchGuard guard(fine);
    // Once disarmed, the guard leaves the coordinator open when its scope ends.
    guard.disarm();
  }
  EXPECT_FALSE(fine->is_closed());
}

}  // namespace
}  // namespace vorlix::sync_engine
