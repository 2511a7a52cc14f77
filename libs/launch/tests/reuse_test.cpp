// A launch of an account whose browser is registered and alive hands that browser back
// only when this process's coordinator still owns it for the same user and profile and
// the cloud still grants the claim; every other state ends the launch with its text and
// starts nothing, and the caller learns the reuse check's own kind beside the text. The
// registered browser is the sync engine's scripted DevTools peer
// answering for this test's own (live) process id.

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/browser_registry/state.h"
#include "vorlix/launch/services.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/scripted_browser.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"
#include "user_token.h"

namespace vorlix::launch {
namespace {

using account_claim::AccountRuntime;
using account_claim::SyncErrc;
using FakeBrowser = testsupport::ScriptedBrowser;
using json::Json;
using OJson = nlohmann::ordered_json;
using testsupport::block_on;
using testsupport::ClaimCloud;
using test_support::token_of;

// What the running browser's coordinator looks like when the second launch arrives.
enum class Owner { none, other_user, closed, other_profile, no_claim, no_instance, lease_refused, replaced, ok, local };

// One row of the table. At most one of error and warning is set; with neither, the browser must be
// handed back without a warning.
struct ReuseCase {
  std::string name;
  Owner owner;
  bool with_local_server = true;
  // Expected: the error text and the check's kind, or (on success) the warning.
  std::optional<std::string> error;
  std::optional<std::string> warning;
  // Compared only in rows that expect an error.
  SyncErrc kind = SyncErrc::failed;
};

const std::vector<ReuseCase> kReuseCases = {
    {"no coordinator in this process", Owner::none, true, "旧浏览器没有可信运行会话，请先关闭再启动"},
    {"another signed-in user's coordinator", Owner::other_user, true, "已有浏览器归属无法确认，请先关闭旧窗口"},
    {"a closed coordinator", Owner::closed, true, "已有浏览器归属无法确认，请先关闭旧窗口"},
    {"a coordinator of another profile", Owner::other_profile, true, "已有浏览器归属无法确认，请先关闭旧窗口"},
    {"started before the coordinator held a claim", Owner::no_claim, true, "旧浏览器不支持账号隔离协议，请先关闭"},
    {"no browser bound to the coordinator", Owner::no_instance, true, "浏览器实例尚未确认"},
    {"the cloud refuses the claim's heartbeat", Owner::lease_refused, true, "账号运行租约已失效", std::nullopt,
     SyncErrc::lease_revoked},
    {"another browser behind the recorded port", Owner::replaced, true, "浏览器实例已更换，请重新启动该账号浏览器",
     std::nullopt, SyncErrc::binding_lost},
    {"the coordinator's own browser", Owner::ok, true, std::nullopt, std::nullopt},
    {"an entry without a local server", Owner::ok, false, std::nullopt, std::nullopt},
    {"a browser kept in local mode", Owner::local, true, std::nullopt,
     "浏览器已打开，云同步暂停；本地会话已保留，可继续使用"},
};

// The surroundings of one launch: arrange puts the coordinator into the wanted state,
// register_entry writes the shared entry, and launch runs the code under test against both.
// services is built from sync, so sync has to be declared before it.
struct ReuseWorld {
  ClaimCloud cloud;
  FakeBrowser browser;
  testsupport::TempDir app_data;
  cookie_sync::SyncEnv env{testsupport::run_time()};
  sync_engine::Registry sync;
  LaunchServices services{sync, {}};
  std::string account;
  std::string token = token_of("u1");
  std::shared_ptr<sync_engine::Coordinator> co;

  explicit ReuseWorld(std::string id) : account(std::move(id)) {
    // The registered browser answers for a process that is alive: this test's own.
    browser.on([](const std::string& method, const OJson&) -> std::optional<OJson> {
      // Only this method is answered here; nullopt leaves the others to the scripted peer. The id
      // must be the one that arrange verifies and register_entry stores.
      if (method != "SystemInfo.getProcessInfo") return std::nullopt;
      return OJson{{"processInfo", {{{"type", "browser"}, {"id", static_cast<std::uint32_t>(::getpid())}}}}};
    });
  }
  ~ReuseWorld() {
    // The body runs before the members are destroyed, so the coordinator is closed while the
    // cloud, browser and environment it works with still exist.
    if (co) co->closed();
    (void)browser_registry::remove_from_shared_state(account);
  }

  // The coordinator as the first launch of the account left it.
  void arrange(Owner owner) {
    // The steps build on one another and an early return leaves the coordinator at that stage:
    // none has no coordinator, no_claim one without a runtime, no_instance a runtime but no
    // browser. The other states run to the end and differ from ok in one detail each.
    if (owner == Owner::none) return;
    const auto blocking = env.rt.blocking;
    // Only the coordinator gets the other profile or user. The claim below, the registered entry
    // and the launch parameters keep the account's own, so the mismatch has a single source.
    const std::string profile = owner == Owner::other_profile ? "p-other" : "p-" + account;
    const std::string begun_with = owner == Owner::other_user ? token_of("u2") : token;
    co = sync.begin(env, account, profile, std::nullopt, begun_with, false);
    if (owner == Owner::no_claim) return;
    auto device = account_claim::device_id(app_data.path());
    ASSERT_TRUE(device) << device.error().message;
    auto rt = block_on(AccountRuntime::acquire(blocking, cloud.endpoint(), token, account, "p-" + account, *device));
    ASSERT_TRUE(rt) << rt.error().message;
    auto dir = rt->make_directory(app_data.path());
    ASSERT_TRUE(dir) << dir.error().message;
    // Filled in before bind_runtime, so the runtime handed to the coordinator already carries its
    // directory.
    rt->directory = *dir;
    co->bind_runtime(*rt);
    // A closed coordinator still gets its browser bound below, so the refusal cannot come from a
    // missing instance.
    if (owner == Owner::closed) co->closed();
    if (owner == Owner::no_instance) return;
    auto instance = browser.instance();
    auto proven = block_on(instance.verify_process(blocking, static_cast<std::uint32_t>(::getpid())));
    ASSERT_TRUE(proven) << proven.error().message();
    co->bind_instance(instance);
    // Set after the acquire, so the claim was granted first and the refusal meets the heartbeat of
    // the second launch.
    if (owner == Owner::lease_refused) cloud.refuse("heartbeat", testsupport::Reply::json(429, R"({"code":"RUNTIME_REVOKED"})"));
    // Renamed only after the instance was proven and bound, so the same port now answers under an
    // id other than the bound one.
    if (owner == Owner::replaced) browser.name_browser("7c1e1d2a-5b6c-4d7e-8f90-a1b2c3d4e5f6");
    if (owner == Owner::local) co->use_local_browser("kept");
  }

  void register_entry(bool with_local_server) {
    browser_registry::LaunchedBrowser entry;
    entry.account_id = account;
    entry.profile_id = "p-" + account;
    entry.session_id = "s-9";
    // Port, process id and endpoint are those of the running scripted browser, so the entry looks
    // alive in every state, and the outcome depends on the coordinator and the cloud.
    entry.cdp_port = static_cast<std::uint16_t>(browser.peer.port());
    entry.pid = static_cast<std::uint32_t>(::getpid());
    entry.cdp_url = browser.instance().ws_endpoint();
    entry.launched_by = "seller";
    if (with_local_server) {
      entry.local_server_port = 4711;
      entry.local_server_token = "tok";
    }
    ASSERT_TRUE(browser_registry::upsert_shared_state(entry));
  }

  BrowserLaunchParams params() const {
    BrowserLaunchParams p;
    p.account_id = account;
    p.profile_id = "p-" + account;
    // The entry holds no such path, so finding it in the result shows that the value came from
    // these parameters.
    p.user_data_dir = "/given/by/caller";
    p.api_base = cloud.api();
    p.api_token = token;
    p.launched_by = "seller";
    return p;
  }

  LaunchOutcome<BrowserLaunchResult> launch(BrowserLaunchParams p) {
    LaunchEnv env_{testsupport::run_time(), app_data.path()};
    // These services carry the registry that arrange filled, which is how the launch can find the
    // coordinator. Both env_ and services outlive the call, since block_on waits for the result.
    env_.services = &services;
    return block_on(launch_browser_with_extensions(env_, std::move(p)));
  }
};

TEST(Reuse, CoordinatorStates) {
  testsupport::TempHome home;
  int n = 0;
  for (const auto& c : kReuseCases) {
    SCOPED_TRACE(c.name);
    // Accounts are named reuse1, reuse2 and so on, so an entry from one case cannot be taken for
    // another's.
    ReuseWorld w("reuse" + std::to_string(++n));
    w.arrange(c.owner);
    w.register_entry(c.with_local_server);
    // Counted after arrange, whose acquire already sent requests of its own; a successful reuse
    // must add exactly one to this number.
    const auto before = w.cloud.fake.requests().size();
    auto result = w.launch(w.params());
    if (c.error) {
      ASSERT_FALSE(result) << "reused";
      EXPECT_EQ(result.error().message, *c.error);
      EXPECT_EQ(result.error().step, LaunchError::Step::reuse);
      EXPECT_EQ(result.error().kind, LaunchError::Kind::claim);
      EXPECT_EQ(result.error().claim(), c.kind);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->pid, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(result->cdp_port, w.browser.peer.port());
      EXPECT_EQ(result->cdp_url, w.browser.instance().ws_endpoint());
      EXPECT_EQ(result->user_data_dir, "/given/by/caller");
      // The parameters name no binary, so the result carries this fixed text in place of a path.
      EXPECT_EQ(result->browser_path, "(launcher-resolved)");
      EXPECT_EQ(result->session_id, "s-9");
      // An entry registered without a local server gives port 0 and an empty token, and the reuse
      // still succeeds.
      EXPECT_EQ(result->local_server_port, c.with_local_server ? 4711 : 0);
      EXPECT_EQ(result->local_server_token, c.with_local_server ? "tok" : "");
      EXPECT_EQ(result->sync_warning, c.warning);
      // Only the claim's heartbeat went to the cloud.
      const auto after = w.cloud.fake.requests();
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back().path, "/api/v1/seller/accounts/" + w.account + "/runtime/heartbeat");
    }
    // Reuse or not, the entry stays and no browser session was asked for.
    EXPECT_TRUE(browser_registry::get_browser_state(w.account));
    EXPECT_TRUE(w.cloud.fake.requests_to("/api/v1/browser-sessions").empty());
  }
}

// The state is the one that is otherwise reused, so the temporary flag alone causes the refusal.
// Its kind is already_running, not the claim kind of the table's errors.
TEST(Reuse, ATemporaryLaunchBesideARunningBrowserIsRefusedBeforeAnyCloudCall) {
  testsupport::TempHome home;
  ReuseWorld w("reuse-temp");
  w.arrange(Owner::ok);
  w.register_entry(true);
  // Drops the requests that arranging the claim sent, so the empty list at the end proves that not
  // even a heartbeat went out.
  w.cloud.fake.clear_requests();
  auto p = w.params();
  p.temporary = true;
  auto result = w.launch(std::move(p));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "请先关闭当前浏览器，再启动临时模式");
  EXPECT_EQ(result.error().step, LaunchError::Step::reuse);
  EXPECT_EQ(result.error().kind, LaunchError::Kind::already_running);
  EXPECT_TRUE(w.cloud.fake.requests().empty());
}

// The counterpart of the fixed text in the table test: a path given by the caller is passed back,
// although the running browser is reused and nothing is started from that path.
TEST(Reuse, ABinaryGivenByTheCallerIsReportedAsTheBrowserPath) {
  testsupport::TempHome home;
  ReuseWorld w("reuse-bin");
  w.arrange(Owner::ok);
  w.register_entry(true);
  auto p = w.params();
  p.binary_path = "/opt/browser/bin";
  auto result = w.launch(std::move(p));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->browser_path, "/opt/browser/bin");
}

}  // namespace
}  // namespace vorlix::launch
