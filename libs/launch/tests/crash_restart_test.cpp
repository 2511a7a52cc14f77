// A launch killed outright (SIGKILL) in the middle of a restore or an upload, then
// launched again from the same app data directory against the same browser and the
// same stateful cloud, the way a user relaunches after a crash: no cookie is lost, no
// change is published twice, and the relaunch either confirms the browser's jar as the
// cloud's or stops in local mode with the jar left as it was.
//
// The cloud either lets the crashed device rejoin its epoch as a new member (the
// relaunch then finds the crashed member's files) or opens a new epoch (the relaunch
// gets a fresh, empty account directory).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/restore.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/peer_process.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::launch {
namespace {

using json::Json;
using testsupport::block_on;
using testsupport::ClaimCloud;
namespace asio = boost::asio;

constexpr char kAccount[] = "shop1";
constexpr std::int64_t kSeedVersion = 3;
constexpr char kUnfinishedRestore[] = "local 上次会话替换未完成，已停止启动，请恢复账号环境";
constexpr char kNoReceipt[] = "local 本地会话尚无同步确认记录，已保留本地登录状态并暂停云同步";

using Jar = std::vector<std::string>;  // "name=value", sorted
const Jar kCloudJar = {"pref=x", "sid=cloud-1"};
const Jar kChangedJar = {"pref=x", "sid=page-2"};
const Jar kChangedLaterJar = {"later=1", "pref=x", "sid=page-2"};

// A record as chromium reads it back, so the cloud holds what an earlier upload would
// have left there (the set digests of the local files compare exact records).
Json cookie_json(const std::string& name, const std::string& value) {
  return {{"name", name},       {"value", value}, {"domain", "127.0.0.1"},
          {"path", "/"},        {"httpOnly", false}, {"secure", false}};
}

struct Case {
  std::string id;  // the case's name in the test list
  std::string name;
  std::string stop_at;
  bool rejoin = false;  // the cloud lets the device rejoin its epoch
  bool later = false;   // the page sets one more cookie between the crash and the relaunch
  // Expected:
  std::string relaunch;  // the relaunch's first line
  int publications = 0;  // changes the cloud applied, over both runs
  Jar cloud_after;
  Jar browser_after;
};

const std::vector<Case> kCases = {
    {.id = "RejoinRestoreBeforeReplace", .name = "rejoin, killed after the restore's receipt line, before the jar was touched",
     .stop_at = "restore-before-replace", .rejoin = true,
     .relaunch = kUnfinishedRestore, .cloud_after = kCloudJar, .browser_after = {}},
    {.id = "RejoinRestoreAfterReplace", .name = "rejoin, killed after the jar was replaced, before its receipt",
     .stop_at = "restore-after-replace", .rejoin = true,
     .relaunch = kUnfinishedRestore, .cloud_after = kCloudJar, .browser_after = kCloudJar},
    {.id = "RejoinUploadAfterIntent", .name = "rejoin, killed after the upload's intent, before the request",
     .stop_at = "upload-after-intent", .rejoin = true,
     .relaunch = "restored", .publications = 1, .cloud_after = kChangedJar, .browser_after = kChangedJar},
    {.id = "RejoinUploadAfterAccept", .name = "rejoin, killed after the cloud applied the upload, before its receipt",
     .stop_at = "upload-after-accept", .rejoin = true,
     .relaunch = "restored", .publications = 1, .cloud_after = kChangedJar, .browser_after = kChangedJar},
    // The relaunch learns from the crashed member's intent that the cloud applied it, so
    // the change made since is published on top instead of being refused as a conflict.
    {.id = "RejoinUploadAfterAcceptPageChanged", .name = "rejoin, killed after the cloud applied the upload, the page changed before the relaunch",
     .stop_at = "upload-after-accept", .rejoin = true, .later = true,
     .relaunch = "restored", .publications = 2, .cloud_after = kChangedLaterJar, .browser_after = kChangedLaterJar},
    {.id = "RejoinUploadAfterIntentPageChanged", .name = "rejoin, killed after the upload's intent, the page changed before the relaunch",
     .stop_at = "upload-after-intent", .rejoin = true, .later = true,
     .relaunch = "restored", .publications = 1, .cloud_after = kChangedLaterJar, .browser_after = kChangedLaterJar},
    {.id = "NewEpochRestoreBeforeReplace", .name = "new epoch, killed after the restore's receipt line, before the jar was touched",
     .stop_at = "restore-before-replace",
     .relaunch = "restored", .cloud_after = kCloudJar, .browser_after = kCloudJar},
    {.id = "NewEpochRestoreAfterReplace", .name = "new epoch, killed after the jar was replaced, before its receipt",
     .stop_at = "restore-after-replace",
     .relaunch = "restored", .cloud_after = kCloudJar, .browser_after = kCloudJar},
    // The new epoch's directory holds no receipt, so the browser's unpublished change is
    // kept in the browser and not uploaded.
    {.id = "NewEpochUploadAfterIntent", .name = "new epoch, killed after the upload's intent, before the request",
     .stop_at = "upload-after-intent",
     .relaunch = kNoReceipt, .cloud_after = kCloudJar, .browser_after = kChangedJar},
    {.id = "NewEpochUploadAfterAccept", .name = "new epoch, killed after the cloud applied the upload, before its receipt",
     .stop_at = "upload-after-accept",
     .relaunch = "restored", .publications = 1, .cloud_after = kChangedJar, .browser_after = kChangedJar},
    {.id = "NewEpochUploadAfterAcceptPageChanged", .name = "new epoch, killed after the cloud applied the upload, the page changed before the relaunch",
     .stop_at = "upload-after-accept", .later = true,
     .relaunch = kNoReceipt, .publications = 1, .cloud_after = kChangedJar, .browser_after = kChangedLaterJar},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// crash_peer, reaped when it goes.
struct Peer : testsupport::PeerProcess {
  Peer(const std::filesystem::path& app_data, const ClaimCloud& cloud, const testsupport::Chromium& browser,
       const std::string& stop_at)
      : PeerProcess(VORLIX_CRASH_PEER, {app_data.string(), cloud.api(), browser.address(),
                                        std::to_string(browser.pid()), stop_at}) {}
};

struct World {
  testsupport::TempHome home;
  ClaimCloud cloud;
  testsupport::Chromium browser;
  std::string page_target;

  bool ready() {
    if (!browser.ok()) {
      ADD_FAILURE() << browser.error();
      return false;
    }
    cloud.fake.on("GET", "/page", testsupport::Reply{200, "<html><body>p</body></html>", {{"content-type", "text/html"}}});
    auto created = block_on(testsupport::devtools_call(browser.browser_ws(), "Target.createTarget", {{"url", cloud.fake.base() + "/page"}}));
    if (!created) {
      ADD_FAILURE() << created.error().message;
      return false;
    }
    page_target = (*created)["targetId"].get<std::string>();
    cloud.seed(kAccount, Json::array({cookie_json("sid", "cloud-1"), cookie_json("pref", "x")}), kSeedVersion);
    return true;
  }

  void page_sets(const std::string& assignment) {
    auto r = block_on(testsupport::devtools_call(browser.page_ws(page_target), "Runtime.evaluate",
                                   {{"expression", "document.cookie = '" + assignment + "'"}}));
    ASSERT_TRUE(r) << r.error().message;
  }

  Jar browser_jar() {
    auto instance = block_on(cdp::BrowserInstance::capture(testsupport::run_time().blocking, {}, browser.address()));
    if (!instance) return {"<no instance: " + instance.error().message() + ">"};
    auto jar = block_on(cookie_sync::read_instance_cookies(cookie_sync::SyncEnv{testsupport::run_time()}, *instance));
    if (!jar) return {"<unreadable: " + jar.error().message + ">"};
    Jar out;
    for (const auto& c : jar->first) out.push_back(c.name + "=" + c.value);
    std::sort(out.begin(), out.end());
    return out;
  }

  Jar cloud_jar() {
    Jar out;
    for (const auto& [key, c] : cloud.account(kAccount).cookies) {
      out.push_back(c.value("name", "") + "=" + c.value("value", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Each case starts its own chromium and two launches: one test per case, so a loaded
// machine's minutes are counted per case.
class CrashRestart : public testing::TestWithParam<Case> {};

TEST_P(CrashRestart, AKilledRestoreOrUploadLosesNoCookieAndPublishesNothingTwice) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  World w;
  if (!w.ready()) return;
  w.cloud.rejoin_same_epoch(c.rejoin);
  const auto app_data = w.home.path() / "app-data";
  const bool in_upload = c.stop_at.starts_with("upload-");

  {
    Peer first(app_data, w.cloud, w.browser, c.stop_at);
    ASSERT_EQ(first.error(), "");
    if (in_upload) {
      ASSERT_EQ(first.line(), "restored");
      w.page_sets("sid=page-2");
      ASSERT_TRUE(first.say("sync\n"));
    }
    EXPECT_EQ(first.line(), std::nullopt) << "the peer was to stop itself";
    EXPECT_NE(first.wait(), 0);
  }
  // The stop came where it was asked for.
  const auto crashed = w.cloud.account(kAccount);
  ASSERT_TRUE(crashed.holder.has_value());
  const bool accepted = c.stop_at == "upload-after-accept";
  EXPECT_EQ(crashed.publications, accepted ? 1 : 0);
  EXPECT_EQ(w.cloud_jar(), accepted ? kChangedJar : kCloudJar);
  EXPECT_EQ(w.browser_jar(), c.stop_at == "restore-before-replace" ? Jar{} : in_upload ? kChangedJar : kCloudJar);
  w.cloud.expire(kAccount);  // the crashed claim's lease runs out
  if (c.later) w.page_sets("later=1");

  Peer again(app_data, w.cloud, w.browser, "none");
  ASSERT_EQ(again.error(), "");
  const auto relaunch = again.line();
  EXPECT_EQ(relaunch, c.relaunch);
  const auto joined = w.cloud.account(kAccount);
  EXPECT_EQ(joined.epoch == crashed.epoch, c.rejoin) << "epoch " << crashed.epoch << " then " << joined.epoch;

  if (relaunch == "restored") {
    ASSERT_TRUE(again.say("sync\n"));
    EXPECT_EQ(again.line(), "synced");
    ASSERT_TRUE(again.say("close\n"));
    EXPECT_EQ(again.line(), "closed");
    EXPECT_TRUE(w.cloud.account(kAccount).handoff_ready);
  } else {
    ASSERT_TRUE(again.say("sync\n"));
    const auto refused = again.line();
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->starts_with("failed ")) << *refused;
  }
  again.close_input();
  EXPECT_EQ(again.wait(), 0);

  const auto after = w.cloud.account(kAccount);
  EXPECT_EQ(after.publications, c.publications);
  EXPECT_EQ(after.version, kSeedVersion + c.publications) << "one version per applied request";
  EXPECT_EQ(static_cast<int>(std::count_if(after.applied.begin(), after.applied.end(),
                                           [](const auto& a) { return a.second.value("changed", false); })),
            c.publications);
  EXPECT_EQ(w.cloud_jar(), c.cloud_after);
  EXPECT_EQ(w.browser_jar(), c.browser_after);
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashRestart, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
}  // namespace vorlix::launch
