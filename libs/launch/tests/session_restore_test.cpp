// The restore decision of a freshly bound account browser, case by case: which jar the
// browser ends with, which reason (if any) sends the coordinator into local mode, what
// the cloud and the browser were asked, and what the device's receipt says afterwards.
// The cloud is the stateful loopback claim cloud; the browser is the scripted DevTools
// peer whose jar the test holds, so a replacement the browser does not take and a jar
// that changes under the confirmation can be shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/launch/session_restore.h"
#include "vorlix/session/session.h"
#include "vorlix/cdp/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/scripted_browser.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"
#include "user_token.h"

namespace vorlix::launch {
namespace {

using account_claim::AccountRuntime;
using cookie_sync::CookieRecord;
using FakeBrowser = testsupport::ScriptedBrowser;
using json::Json;
using OJson = nlohmann::ordered_json;
using testsupport::block_on;
using testsupport::ClaimCloud;
using test_support::user_token;

constexpr char kAccount[] = "shop1";
constexpr std::int64_t kCloudVersion = 5;

OJson cookie(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}, {"domain", ".a.test"}, {"path", "/"}};
}
const OJson kCloudJar = OJson::array({cookie("sid", "cloud")});
const OJson kLocalJar = OJson::array({cookie("sid", "local"), cookie("pref", "l")});
const OJson kIntruderJar = OJson::array({cookie("sid", "intruder")});

std::vector<CookieRecord> records(const OJson& jar) {
  auto r = cookie_sync::records_from_value(Json::parse(jar.dump()));
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<CookieRecord>{};
}

std::vector<std::string> values_of(const OJson& jar) {
  std::vector<std::string> out;
  for (const auto& c : jar) out.push_back(c.value("name", "") + "=" + c.value("value", ""));
  std::sort(out.begin(), out.end());
  return out;
}

// What the device holds before the restore runs.
enum class Receipt {
  none,
  clean_older,       // confirmed at the previous cloud version, jar unchanged since
  dirty_same,        // confirmed at the cloud's version, jar changed since
  dirty_older,       // changed locally while the cloud moved on
  restoring_same,    // a replacement of the current snapshot was cut off
  restoring_older,   // a replacement was cut off, and the cloud moved on since
};

// How the browser misbehaves.
struct Browser {
  int ignore_sets = 0;         // this many Network.setCookies calls change nothing
  int intruder_from_read = 0;  // from this Storage.getCookies call (1-based) on ...
  int intruder_to_read = 0;    // ... to this one, the jar reads as someone else's
};

struct Case {
  std::string name;
  bool temporary = false;
  OJson cloud = kCloudJar;      // the cloud snapshot's cookies
  bool jar_unopened = false;    // the browser started on a profile without a cookie database
  OJson local;
  Receipt receipt = Receipt::none;
  Browser browser{};
  bool huge_version = false;
  std::optional<std::pair<int, const char*>> snapshot_refused;  // the cloud refuses snapshot/read (status, code)
  // Expected:
  std::optional<std::string> reason;
  std::optional<RestoreStep> stopped_at;                 // the step a reason comes from
  std::optional<account_claim::SyncErrc> cloud_kind;     // the cloud's own kind, when a cloud call stopped it
  std::vector<std::string> cloud_actions;  // runtime actions, in order
  std::vector<std::string> browser_writes; // DevTools writes, in order
  OJson jar_after;
  std::optional<std::string> phase;        // the coordinator's, when the case pins it
  // The receipt's last line afterwards: nothing, or (version, restoring).
  std::optional<std::pair<std::int64_t, bool>> last_receipt;
  std::optional<std::size_t> jar_reads;   // Storage.getCookies calls, when the case pins them
};

const std::vector<std::string> kFull = {"heartbeat", "snapshot/read", "heartbeat"};
const std::vector<std::string> kStopped = {"heartbeat", "snapshot/read"};
const std::vector<std::string> kReplace = {"Network.clearBrowserCookies", "Network.setCookies"};
const std::vector<std::string> kReplaceAndRollBack = {"Network.clearBrowserCookies", "Network.setCookies",
                                                      "Network.clearBrowserCookies", "Network.setCookies"};

const std::vector<Case> kCases = {
    {.name = "temporary: the browser is emptied, never given the account's cookies",
     .temporary = true, .local = kLocalJar,
     .cloud_actions = kFull, .browser_writes = {"Network.clearBrowserCookies"}, .jar_after = OJson::array(),
     .phase = "disabled"},
    {.name = "resume of a cut-off replacement: the cloud's set goes in",
     .local = kLocalJar, .receipt = Receipt::restoring_same,
     .cloud_actions = kFull, .browser_writes = kReplace, .jar_after = kCloudJar, .phase = "restored",
     .last_receipt = std::pair{kCloudVersion, false}},
    {.name = "cut-off replacement of a snapshot that changed since: stopped, jar untouched",
     .local = kLocalJar, .receipt = Receipt::restoring_older,
     .reason = "恢复中断后云端快照已变化，请管理员核验账号环境", .stopped_at = RestoreStep::decision,
     .cloud_actions = kStopped, .jar_after = kLocalJar, .last_receipt = std::pair{kCloudVersion - 1, true}},
    {.name = "jar already equals the cloud: kept, nothing written to the browser, receipt recorded",
     .local = kCloudJar,
     .cloud_actions = kFull, .jar_after = kCloudJar, .phase = "verified",
     .last_receipt = std::pair{kCloudVersion, false}},
    {.name = "fresh device with local cookies: kept, sync paused",
     .local = kLocalJar,
     .reason = "本地会话尚无同步确认记录，已保留本地登录状态并暂停云同步", .stopped_at = RestoreStep::decision,
     .cloud_actions = kStopped, .jar_after = kLocalJar},
    {.name = "fresh device with an empty profile: no receipt and a cloud version, so the cloud's set",
     .local = OJson::array(),
     .cloud_actions = kFull, .browser_writes = {"Network.clearBrowserCookies", "Network.setCookies"},
     .jar_after = kCloudJar, .phase = "restored", .last_receipt = std::pair{kCloudVersion, false}},
    {.name = "clean receipt of an older version: the cloud's newer set replaces the jar",
     .local = kLocalJar, .receipt = Receipt::clean_older,
     .cloud_actions = kFull, .browser_writes = kReplace, .jar_after = kCloudJar, .phase = "restored",
     .last_receipt = std::pair{kCloudVersion, false}},
    {.name = "unpublished local changes on the cloud's version: kept and published as local",
     .local = kLocalJar, .receipt = Receipt::dirty_same,
     .cloud_actions = kFull, .jar_after = kLocalJar, .phase = "local",
     .last_receipt = std::pair{kCloudVersion, false}},
    {.name = "unpublished local changes while the cloud moved on: stopped",
     .local = kLocalJar, .receipt = Receipt::dirty_older,
     .reason = "本地有未上传会话且云端版本已变化，已停止替换", .stopped_at = RestoreStep::decision,
     .cloud_actions = kStopped, .jar_after = kLocalJar, .last_receipt = std::pair{kCloudVersion - 1, false}},
    {.name = "snapshot version beyond a signed 64-bit value (a receipt check passes it)",
     .local = kLocalJar, .receipt = Receipt::clean_older, .huge_version = true,
     .reason = "云端会话版本缺失", .stopped_at = RestoreStep::snapshot, .cloud_actions = kStopped, .jar_after = kLocalJar,
     .last_receipt = std::pair{kCloudVersion - 1, false}},
    {.name = "replacement not taken, rollback confirmed: the local jar is back",
     .local = kLocalJar, .receipt = Receipt::clean_older, .browser = {.ignore_sets = 1},
     .reason = "云端会话恢复失败，已还原原本的本地 Cookie；请重试启动", .stopped_at = RestoreStep::replacement,
     .cloud_actions = kStopped, .browser_writes = kReplaceAndRollBack, .jar_after = kLocalJar,
     .last_receipt = std::pair{kCloudVersion, true}},
    {.name = "replacement not taken, rollback not confirmed",
     .local = kLocalJar, .receipt = Receipt::clean_older, .browser = {.ignore_sets = 2},
     .reason = "云端会话恢复失败，本地回滚未确认；已停止启动和上传，请联系管理员", .stopped_at = RestoreStep::replacement,
     .cloud_actions = kStopped, .browser_writes = kReplaceAndRollBack, .jar_after = OJson::array(),
     .last_receipt = std::pair{kCloudVersion, true}},
    // Reads: the jar before any decision is read 1, and serves every decision up to the
    // replacement; with nothing replaced the confirmation is read 2.
    {.name = "confirmation fails with nothing replaced: only the confirmation's text",
     .local = kCloudJar, .browser = {.intruder_from_read = 2, .intruder_to_read = 2},
     .reason = "本地会话与云端快照存在冲突，已停止恢复和上传；请管理员核对账号身份后恢复会话", .stopped_at = RestoreStep::confirmation,
     .cloud_actions = kStopped, .jar_after = kCloudJar, .last_receipt = std::pair{kCloudVersion, false}},
    // After a replacement read 2 both checks it and is what the confirmation proves: a
    // jar that is someone else's there is a replacement that did not take.
    {.name = "another jar read after a replacement, rollback confirmed: the local jar is back",
     .local = kLocalJar, .receipt = Receipt::clean_older, .browser = {.intruder_from_read = 2, .intruder_to_read = 2},
     .reason = "云端会话恢复失败，已还原原本的本地 Cookie；请重试启动", .stopped_at = RestoreStep::replacement,
     .cloud_actions = kStopped, .browser_writes = kReplaceAndRollBack, .jar_after = kLocalJar,
     .last_receipt = std::pair{kCloudVersion, true}},
    {.name = "another jar read after a replacement and after its rollback",
     .local = kLocalJar, .receipt = Receipt::clean_older, .browser = {.intruder_from_read = 2, .intruder_to_read = 99},
     .reason = "云端会话恢复失败，本地回滚未确认；已停止启动和上传，请联系管理员", .stopped_at = RestoreStep::replacement,
     .cloud_actions = kStopped, .browser_writes = kReplaceAndRollBack, .jar_after = kLocalJar,
     .last_receipt = std::pair{kCloudVersion, true}},
    {.name = "snapshot refused by the cloud: stopped with the cloud's own kind, jar untouched",
     .local = kLocalJar, .snapshot_refused = std::pair{409, "ACCOUNT_SYNC_PAUSED"},
     .reason = "管理员已暂停账号同步", .stopped_at = RestoreStep::snapshot, .cloud_kind = account_claim::SyncErrc::paused,
     .cloud_actions = kStopped, .jar_after = kLocalJar},
    {.name = "partitioned cookie in the browser: stopped before any decision",
     .local = OJson::array({cookie("sid", "local"),
                            {{"name", "p"}, {"value", "1"}, {"domain", ".a.test"}, {"path", "/"},
                             {"partitionKey", {{"topLevelSite", "https://a.test"}}}}}),
     .reason = "本地包含未支持的分区 Cookie，已停止替换", .stopped_at = RestoreStep::jar, .cloud_actions = kStopped},
    // A browser started without a cookie database holds no cookies: with nothing of the
    // cloud's to put in, its cookie store is never asked.
    {.name = "new profile, nothing in the cloud: the cookie store is not asked",
     .cloud = OJson::array(), .jar_unopened = true, .local = OJson::array(),
     .cloud_actions = kFull, .jar_after = OJson::array(), .phase = "empty",
     .last_receipt = std::pair{kCloudVersion, false}, .jar_reads = 0},
    {.name = "temporary browser on a new profile: the cookie store is not asked",
     .temporary = true, .jar_unopened = true, .local = OJson::array(),
     .cloud_actions = kFull, .jar_after = OJson::array(), .phase = "disabled", .jar_reads = 0},
    {.name = "new profile, the cloud has cookies: read, replaced and checked as ever",
     .jar_unopened = true, .local = OJson::array(),
     .cloud_actions = kFull, .browser_writes = kReplace, .jar_after = kCloudJar, .phase = "restored",
     .last_receipt = std::pair{kCloudVersion, false}, .jar_reads = 2},
    {.name = "profile with a cookie database, nothing in the cloud: the jar is read and confirmed",
     .cloud = OJson::array(), .local = OJson::array(),
     .cloud_actions = kFull, .jar_after = OJson::array(), .phase = "empty",
     .last_receipt = std::pair{kCloudVersion, false}, .jar_reads = 2},
    {.name = "profile with a cookie database and local cookies, nothing in the cloud: kept, sync paused",
     .cloud = OJson::array(), .local = kLocalJar,
     .reason = "本地会话尚无同步确认记录，已保留本地登录状态并暂停云同步", .stopped_at = RestoreStep::decision,
     .cloud_actions = kStopped, .jar_after = kLocalJar, .jar_reads = 1},
};

// One case's world: its own cloud, browser, coordinator registry and device directory.
struct World {
  ClaimCloud cloud;
  FakeBrowser browser;
  cookie_sync::SyncEnv env{testsupport::run_time()};
  sync_engine::Registry reg;
  testsupport::TempDir app_data;
  std::string token = user_token();
  std::shared_ptr<sync_engine::Coordinator> co;
  std::optional<AccountRuntime> runtime;

  ~World() {
    if (co) co->closed();
  }

  // Claims and binds the account as the launch does before the restore, arranges the
  // device's receipt and the browser's jar, then runs the restore.
  std::optional<KeptLocal> run(const Case& c) {
    const auto blocking = env.rt.blocking;
    cloud.seed(kAccount, Json::parse(c.cloud.dump()), kCloudVersion);
    co = reg.begin(env, kAccount, std::string("p-") + kAccount, std::nullopt, token, c.temporary);
    auto device = account_claim::device_id(app_data.path());
    EXPECT_TRUE(device) << device.error().message;
    auto rt = block_on(AccountRuntime::acquire(blocking, cloud.endpoint(), token, kAccount, std::string("p-") + kAccount,
                                               device.value_or("")));
    EXPECT_TRUE(rt) << rt.error().message;
    if (!rt) return KeptLocal{RestoreStep::lease, "no claim", std::nullopt};
    if (!c.temporary) {  // a temporary launch has no account directory, so no receipts
      auto dir = rt->make_directory(app_data.path());
      EXPECT_TRUE(dir) << dir.error().message;
      rt->directory = dir.value_or("");
    }
    auto instance = browser.instance();
    auto proven = block_on(instance.verify_process(blocking, FakeBrowser::kPid));
    EXPECT_TRUE(proven) << proven.error().message();
    auto bound = block_on(rt->bind(blocking, token, instance, FakeBrowser::kPid, "s1"));
    EXPECT_TRUE(bound) << bound.error().message;
    rt->binding = account_claim::RuntimeBinding{std::string(FakeBrowser::kBrowserId), FakeBrowser::kPid};
    co->bind_runtime(*rt);
    co->bind_instance(instance);

    const auto cloud_set = records(kCloudJar);
    const auto local_set = records(c.local);
    const auto other = records(kIntruderJar);
    Status arranged;
    switch (c.receipt) {
      case Receipt::none: break;
      case Receipt::clean_older: arranged = rt->record_local(kCloudVersion - 1, false, &local_set); break;
      case Receipt::dirty_same: arranged = rt->record_local(kCloudVersion, false, &other); break;
      case Receipt::dirty_older: arranged = rt->record_local(kCloudVersion - 1, false, &other); break;
      case Receipt::restoring_same: arranged = rt->record_local(kCloudVersion, true, &cloud_set); break;
      case Receipt::restoring_older: arranged = rt->record_local(kCloudVersion - 1, true, &other); break;
    }
    EXPECT_TRUE(arranged) << arranged.error().message;

    browser.set_jar(c.local);
    if (c.huge_version) {
      cloud.on_reply([](const std::string& action, Json& reply) -> std::optional<testsupport::Reply> {
        if (action == "snapshot/read") reply["version"] = std::uint64_t{1} << 63;
        return std::nullopt;
      });
    }
    if (c.snapshot_refused) {
      cloud.on_reply([refused = *c.snapshot_refused](const std::string& action,
                                                     Json&) -> std::optional<testsupport::Reply> {
        if (action == "snapshot/read") {
          return testsupport::Reply::json(refused.first, Json{{"code", refused.second}}.dump());
        }
        return std::nullopt;
      });
    }
    // The hook runs on the peer's thread; it keeps its counts to itself.
    auto sets = std::make_shared<std::atomic<int>>(0);
    auto reads = std::make_shared<std::atomic<int>>(0);
    browser.on([b = c.browser, sets, reads](const std::string& method, const OJson&) -> std::optional<OJson> {
      if (method == "Network.setCookies" && ++*sets <= b.ignore_sets) return OJson::object();
      if (method == "Storage.getCookies") {
        const int n = ++*reads;
        if (b.intruder_from_read > 0 && n >= b.intruder_from_read && n <= b.intruder_to_read) {
          return OJson{{"cookies", kIntruderJar}};
        }
      }
      return std::nullopt;
    });
    cloud.fake.clear_requests();
    runtime = *rt;
    return block_on(prepare_browser_session(*rt, co, instance, c.temporary, c.jar_unopened));
  }

  std::vector<std::string> cloud_actions() const {
    std::vector<std::string> out;
    const std::string prefix = std::string("/api/v1/seller/accounts/") + kAccount + "/runtime/";
    for (const auto& r : cloud.fake.requests()) {
      if (r.path.starts_with(prefix)) out.push_back(r.path.substr(prefix.size()));
    }
    return out;
  }

  std::vector<std::string> browser_writes() const {
    std::vector<std::string> out;
    for (const auto& [method, params] : browser.calls()) {
      if (method == "Network.clearBrowserCookies" || method == "Network.setCookies") out.push_back(method);
    }
    return out;
  }

  // The last line of this member's receipt file: (version, restoring).
  std::optional<std::pair<std::int64_t, bool>> last_receipt() const {
    if (!runtime) return std::nullopt;
    auto path = runtime->member_file("runtime-receipts.jsonl");
    if (!path || !std::filesystem::exists(*path)) return std::nullopt;
    std::ifstream in(*path);
    std::string line, last;
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    auto value = Json::parse(last);
    return std::pair{value["version"].get<std::int64_t>(), value["restoring"].get<bool>()};
  }
};

TEST(SessionRestore, DecisionTable) {
  testsupport::TempHome home;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto kept = w.run(c);
    EXPECT_EQ(kept ? std::optional(kept->message) : std::nullopt, c.reason);
    EXPECT_EQ(kept ? std::optional(kept->step) : std::nullopt, c.stopped_at);
    EXPECT_EQ(kept && kept->cloud ? std::optional(kept->cloud->kind) : std::nullopt, c.cloud_kind);
    EXPECT_EQ(w.cloud_actions(), c.cloud_actions);
    EXPECT_EQ(w.browser_writes(), c.browser_writes);
    EXPECT_EQ(values_of(w.browser.jar()), values_of(c.jar_after.is_null() ? c.local : c.jar_after));
    if (c.phase) {
      EXPECT_EQ(w.co->status().phase, *c.phase);
    }
    EXPECT_EQ(w.last_receipt(), c.last_receipt);
    if (c.jar_reads) {
      EXPECT_EQ(w.browser.count("Storage.getCookies"), *c.jar_reads);
    }
  }
}

// What the person reads of a kept local session names the step that stopped the restore
// and, when the cloud refused, its answer: status and code.
TEST(SessionRestore, TheKeptSessionsSentenceNamesTheStepAndTheCloudsAnswer) {
  testsupport::TempHome home;
  const auto named = [](std::string_view name) {
    return *std::find_if(kCases.begin(), kCases.end(), [&](const Case& c) { return c.name == name; });
  };
  Case refused_without_code = named("snapshot refused by the cloud: stopped with the cloud's own kind, jar untouched");
  refused_without_code.snapshot_refused = std::pair{503, ""};
  const std::pair<Case, std::string> cases[] = {
      {named("snapshot refused by the cloud: stopped with the cloud's own kind, jar untouched"),
       "云端会话未恢复（读取云端会话）：管理员已暂停账号同步（云端答复 HTTP 409 ACCOUNT_SYNC_PAUSED）"},
      {refused_without_code, "云端会话未恢复（读取云端会话）：账号同步服务器暂时不可用（云端答复 HTTP 503）"},
      {named("fresh device with local cookies: kept, sync paused"),
       "云端会话未恢复（核对本机同步记录）：本地会话尚无同步确认记录，已保留本地登录状态并暂停云同步"},
      {named("partitioned cookie in the browser: stopped before any decision"),
       "云端会话未恢复（读取浏览器 Cookie）：本地包含未支持的分区 Cookie，已停止替换"},
      {named("replacement not taken, rollback confirmed: the local jar is back"),
       "云端会话未恢复（替换浏览器 Cookie）：云端会话恢复失败，已还原原本的本地 Cookie；请重试启动"},
  };
  for (const auto& [c, sentence] : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto kept = w.run(c);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept_local_sentence(*kept), sentence);
  }
}

// Where a profile's cookie database lives: the profile's "Cookies", or "Network/Cookies".
TEST(CookieStoreAbsent, OnlyAProfileWithoutACookieDatabaseCountsAsUnopened) {
  struct Layout {
    std::string name;
    std::vector<std::string> files;  // relative to the user-data directory
    bool absent;
  };
  const std::vector<Layout> layouts = {
      {"no directory yet", {}, true},
      {"preferences only", {"Profile_p1/Preferences", "Local State"}, true},
      {"a cookie database", {"Profile_p1/Cookies"}, false},
      {"a cookie database in the network directory", {"Default/Network/Cookies"}, false},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    testsupport::TempDir root;
    const auto dir = root.path() / "user-data";
    for (const auto& f : l.files) {
      std::filesystem::create_directories((dir / f).parent_path());
      std::ofstream(dir / f) << "x";
    }
    EXPECT_EQ(cookie_store_absent(dir), l.absent);
  }
}

// The real browser makes its cookie database where the check looks, so a profile that
// has held cookies is never taken for a new one.
TEST(CookieStoreAbsent, TheBrowserMakesItsDatabaseWhereTheCheckLooks) {
  testsupport::TempDir root;
  const auto dir = root.path() / "user-data";
  EXPECT_TRUE(cookie_store_absent(dir));
  {
    testsupport::Chromium browser(testsupport::ChromiumOptions{
        .switches = std::vector<std::string>{"--user-data-dir=" + dir.string(), "--profile-directory=Profile_p1",
                                             "--no-first-run", "--remote-debugging-port=0", "about:blank"}});
    ASSERT_TRUE(browser.ok()) << browser.error();
    const auto blocking = testsupport::run_time().blocking;
    auto session = block_on(cdp::open_session(blocking, browser.browser_ws()));
    ASSERT_TRUE(session) << session.error().message();
    Json params = Json::object();
    params["cookies"] = Json::array({{{"name", "sid"}, {"value", "1"}, {"domain", ".a.test"}, {"path", "/"}}});
    auto set = block_on(cdp::send_recv(*session, "Storage.setCookies", params));
    ASSERT_TRUE(set) << set.error().message();
    block_on(cdp::close(std::move(*session)));
  }
  EXPECT_FALSE(cookie_store_absent(dir));
}

}  // namespace
}  // namespace vorlix::launch
