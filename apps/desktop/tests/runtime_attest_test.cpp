// Vouching for an account's browser: every state of the session, the recorded entry,
// the coordinator and the cloud's claim gets its answer, and a failure of the access
// check is recorded on the coordinator (a failure, or a revocation) as the sync engine
// decides. A real chromium is the account's browser; the claim cloud keeps the claim.

#include "runtime_attest.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop {
namespace {

using json::Json;
using testsupport::block_on;
using testsupport::Reply;

std::string token_of(const std::string& sub) {
  return testsupport::unsigned_jwt({{"sub", sub}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}});
}

// The account's state when a program asks the app to vouch for its browser.
enum class Arrange {
  no_session, stale_session, no_entry, no_coordinator, other_user, other_profile, no_claim, no_instance,
  reuse_heartbeat_refused, other_pid, not_confirmed, ok, access_heartbeat_unavailable, access_heartbeat_refused,
};

struct Case {
  const char* name;
  Arrange arrange;
  std::string error;  // empty: vouched for
  bool revoked = false;
  std::optional<std::string> recorded;  // the failure recorded on the coordinator
  bool retryable = false;
};

const Case kCases[] = {
    {"no desktop session", Arrange::no_session, "请重新登录客户端"},
    {"a session about to expire", Arrange::stale_session, "请重新登录客户端"},
    {"no recorded browser", Arrange::no_entry, "账号浏览器未启动"},
    {"no coordinator in this app", Arrange::no_coordinator, "旧浏览器没有可信运行会话，请先关闭再启动"},
    {"another user's coordinator", Arrange::other_user, "已有浏览器归属无法确认，请先关闭旧窗口"},
    {"a coordinator of another profile", Arrange::other_profile, "已有浏览器归属无法确认，请先关闭旧窗口"},
    {"no claim held", Arrange::no_claim, "旧浏览器不支持账号隔离协议，请先关闭"},
    {"no browser bound", Arrange::no_instance, "浏览器实例尚未确认"},
    {"the cloud refuses the reuse heartbeat", Arrange::reuse_heartbeat_refused, "账号运行租约已失效"},
    {"another process recorded", Arrange::other_pid, "浏览器调试端口属于其他进程，已停止账号启动"},
    {"a restore not confirmed", Arrange::not_confirmed, "账号浏览器已关闭或会话校验未通过，请重新启动"},
    {"the bound browser", Arrange::ok, ""},
    {"the cloud unavailable at the access heartbeat", Arrange::access_heartbeat_unavailable,
     "账号同步服务器暂时不可用", false, "账号同步服务器暂时不可用", true},
    {"the claim lost at the access heartbeat", Arrange::access_heartbeat_refused, "账号运行租约已失效", true,
     "账号运行租约已失效", false},
};

struct Shared {
  testsupport::TempHome home;
  testsupport::Chromium browser;
  testsupport::ClaimCloud cloud;
  testsupport::TempDir app_data;
  std::string token = token_of("u1");
};

TEST(RuntimeAttest, Dispositions) {
  Shared w;
  ASSERT_TRUE(w.browser.ok()) << w.browser.error();
  const auto rt = testsupport::run_time();
  const auto browser_pid = static_cast<std::uint32_t>(w.browser.pid());
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string account = "attest" + std::to_string(++n);
    const std::string profile = "p-" + account;
    sync_engine::Registry sync;
    cookie_sync::SyncEnv env{rt};
    const Arrange a = c.arrange;

    // The second heartbeat of the claim (the access check's) answers as the case says.
    std::atomic<int> heartbeats{0};
    w.cloud.on_reply([&](const std::string& action, Json&) -> std::optional<Reply> {
      if (action != "heartbeat" || ++heartbeats != 2) return std::nullopt;
      if (a == Arrange::access_heartbeat_unavailable) return Reply::json(503, R"({"code":"UNAVAILABLE"})");
      if (a == Arrange::access_heartbeat_refused) return Reply::json(429, R"({"code":"RUNTIME_REVOKED"})");
      return std::nullopt;
    });
    w.cloud.refuse("heartbeat", a == Arrange::reuse_heartbeat_refused
                                    ? std::optional(Reply::json(429, R"({"code":"RUNTIME_REVOKED"})"))
                                    : std::nullopt);

    std::shared_ptr<sync_engine::Coordinator> co;
    if (a != Arrange::no_coordinator && a != Arrange::no_session && a != Arrange::stale_session &&
        a != Arrange::no_entry) {
      const std::string begun_with = a == Arrange::other_user ? token_of("u2") : w.token;
      const bool temporary = a != Arrange::not_confirmed;
      co = sync.begin(env, account, a == Arrange::other_profile ? "p-other" : profile, std::nullopt, begun_with,
                      temporary);
      if (a != Arrange::no_claim) {
        auto device = account_claim::device_id(w.app_data.path());
        ASSERT_TRUE(device) << device.error().message;
        auto claim = block_on(
            account_claim::AccountRuntime::acquire(rt.blocking, w.cloud.endpoint(), w.token, account, profile, *device));
        ASSERT_TRUE(claim) << claim.error().message;
        auto dir = claim->make_directory(w.app_data.path());
        ASSERT_TRUE(dir) << dir.error().message;
        claim->directory = *dir;
        co->bind_runtime(*claim);
        if (a != Arrange::no_instance) {
          cdp::BrowserInstance instance(w.browser.base(), w.browser.browser_ws());
          auto proven = block_on(instance.verify_process(rt.blocking, browser_pid));
          ASSERT_TRUE(proven) << proven.error().message();
          co->bind_instance(instance);
        }
      }
    }
    if (a != Arrange::no_entry) {
      browser_registry::LaunchedBrowser entry;
      entry.account_id = account;
      entry.profile_id = profile;
      entry.cdp_port = static_cast<std::uint16_t>(w.browser.port());
      entry.pid = a == Arrange::other_pid ? static_cast<std::uint32_t>(::getpid()) : browser_pid;
      entry.cdp_url = w.browser.browser_ws();
      entry.launched_by = "seller";
      ASSERT_TRUE(browser_registry::upsert_shared_state(entry));
    }

    session::Session stored;
    stored.access_token = w.token;
    stored.expires_at = session::now_ms() + (a == Arrange::stale_session ? 10'000 : 3'600'000);
    AttestDeps deps{rt, &sync, [&]() -> std::optional<session::Session> {
                      if (a == Arrange::no_session) return std::nullopt;
                      return stored;
                    }};
    const auto cloud_before = w.cloud.fake.requests().size();
    auto reply = block_on(runtime_attest(account, deps));

    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(*reply, Json({{"accountId", account}, {"cdpUrl", w.browser.browser_ws()}}));
      // The reuse check's heartbeat and the access check's (none had succeeded yet).
      EXPECT_EQ(heartbeats.load(), 2);
      // Asked again at once: the access check trusts the heartbeat it just saw, the reuse
      // check asks the cloud as always, and the browser is checked again.
      auto again = block_on(runtime_attest(account, deps));
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(heartbeats.load(), 3);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.error);
      // A stale sign-in is told apart from a refusal by its kind.
      const bool signed_out = a == Arrange::no_session || a == Arrange::stale_session;
      EXPECT_EQ(reply.error().kind == command_registry::CommandErrc::credentials, signed_out) << c.error;
    }
    if (a <= Arrange::no_entry) {
      EXPECT_EQ(w.cloud.fake.requests().size(), cloud_before) << "the cloud was asked";
    }
    if (co) {
      EXPECT_EQ(co->is_revoked(), c.revoked);
      const auto status = co->status();
      EXPECT_EQ(status.error, c.recorded);
      if (c.recorded) {
        EXPECT_EQ(status.retryable, c.retryable);
      }
    }
    w.cloud.on_reply(nullptr);
    w.cloud.refuse("heartbeat", std::nullopt);
    if (co) co->closed();
    (void)browser_registry::remove_from_shared_state(account);
  }
}

}  // namespace
}  // namespace vorlix::desktop
