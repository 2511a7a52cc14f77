// The sync engine end to end: a real headless chromium, the loopback claim cloud, and
// a clock the test moves, so the 2 s loop and the 20 s heartbeat are never slept for.

#include <gtest/gtest.h>

#include <algorithm>

#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/manual_wall_clock.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/delta.h"
#include "vorlix/sync_engine/final_sync.h"
#include "vorlix/cookie_sync/restore.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_devtools.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::sync_engine {
namespace {

using namespace cookie_sync;
using namespace account_claim;

using testsupport::ClaimCloud;
using testsupport::eventually;
using testsupport::ManualWallClock;
using testsupport::block_on;
using Json = json::Json;
namespace asio = boost::asio;

// Runs whole launches and closes of an account through the real coordinator, with a headless
// browser on one side and the fake claim cloud on the other. Device::launch claims, binds,
// restores the cloud's cookies and confirms them as the baseline before it starts the loop. The
// tests then change the jar from a page, wake the loop with notify_profile or by moving the clock,
// and judge the outcome by the coordinator's status and the requests the cloud recorded. A Device
// only refers to the fixture's cloud and browser, so two Devices can compete for one account. Work
// on other threads is awaited with eventually before it is asserted.
std::string launch_token() {
  // The expiry counts seconds while now_ms counts milliseconds: 1,700,000,000,000 ms becomes
  // 1,700,000,000 s, and adding 7200 makes the token last two hours.
  const Json payload = {{"sub", "u1"}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}};
  return testsupport::unsigned_jwt(payload);
}

// Domain and path match those of a cookie the test page sets from script, so page_sets("sid=...")
// changes the seeded cookie under the same key instead of adding a second one.
Json cookie_json(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}, {"domain", "127.0.0.1"}, {"path", "/"}};
}

// One launch of one account as the launch engine runs it.
struct Device {
  std::filesystem::path app_data;
  ClaimCloud& cloud;
  testsupport::Chromium& browser;
  // Tests give only the first three members; the rest initialise in the order they are declared.
  // The clock must therefore stay above env, which takes it.
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(session::now_ms());
  SyncEnv env{testsupport::run_time(), clock};
  // Each Device has its own registry, so two of them in one test meet only in the cloud, as two
  // machines would.
  Registry reg;
  std::string account = "shop1";
  std::string token = launch_token();
  std::shared_ptr<Coordinator> co;
  std::optional<cdp::BrowserInstance> instance;

  // Claim, bind, restore and start; the claim error text when the cloud refuses.
  std::optional<std::string> launch() {
    auto rt_exec = testsupport::run_time();
    co = reg.begin(env, account, "p-" + account, "店铺", token, false);
    // Every early return below leaves this guard armed. It is disarmed only after the coordinator
    // has started, so a new failure path needs no clean-up call of its own.
    LaunchGuard guard(co);
    auto device = device_id(app_data);
    if (!device) return device.error().message;
    auto rt = block_on(AccountRuntime::acquire(rt_exec.blocking, cloud.endpoint(), token, account, "p-" + account, *device));
    if (!rt) return rt.error().message;
    auto dir = rt->make_directory(app_data);
    if (!dir) return dir.error().message;
    rt->directory = *dir;
    co->bind_runtime(*rt);
    co->set_port(static_cast<std::uint16_t>(browser.port()));
    auto captured = block_on(cdp::BrowserInstance::capture(rt_exec.blocking, {}, browser.address()));
    if (!captured) return captured.error().message();
    instance = *captured;
    auto bound = block_on(rt->bind(rt_exec.blocking, token, *instance, static_cast<std::uint32_t>(browser.pid()), "s1"));
    if (!bound) return bound.error().message;
    // Handed over a second time because rt->bind ran on the local object after the first
    // hand-over. The close later takes its runtime from the coordinator, not from this local.
    co->bind_runtime(*rt);
    co->bind_instance(*instance);
    auto snapshot = block_on(rt->snapshot_read(rt_exec.blocking, token));
    if (!snapshot) return snapshot.error().message;
    // A snapshot without a cookies field passes a null value to the decoder instead of throwing
    // here, so the decoder decides what that means.
    auto cookies = decode_snapshot_cookies(snapshot->value("cookies", Json()));
    if (!cookies) return cookies.error().message;
    const auto version = (*snapshot)["version"].get<std::int64_t>();
    // The jar must be read before it is replaced: undo is built from this reading, and a later one
    // would roll back to the cloud's cookies instead of the browser's own.
    auto jar = block_on(read_instance_cookies(env, *instance));
    if (!jar) return jar.error().message;
    SnapshotRestore undo{jar->first};
    if (auto w = block_on(replace_cookie_jar(env, *instance, restorable_cookies(*cookies, clock->now_ms()))); !w) {
      return w.error().message;
    }
    auto same = block_on(local_matches_cloud(env, *instance, *cookies));
    // A check that failed and a check that answered "different" are treated alike: in neither case
    // is the restore proven, so the old jar is put back.
    if (!same || !*same) {
      (void)block_on(undo.rollback(env, *instance));
      return std::string("restore mismatch");
    }
    if (auto rec = rt->record_local(version, false, &*cookies); !rec) return rec.error().message;
    // The baseline is the cloud's set under the cloud's version, and the first upload builds on
    // it: a snapshot restored at version 4 leads to an upload with expectedVersion 4. The loop
    // starts only after this, so its first pass already has something to compare with.
    if (auto ok = block_on(co->confirm_snapshot(*cookies, version, true)); !ok) return ok.error().message;
    co->start();
    guard.disarm();
    return std::nullopt;
  }

  // The verified close: final sync, then the claim's end with the confirmed version.
  bool close() {
    // The final sync has to finish before final_version is read, since it may publish once more
    // and raise the version.
    block_on(before_close(reg, account));
    auto final = co->final_version();
    auto rt = co->runtime_copy();
    // Without a confirmed final version the claim is not ended here, and the caller sees false.
    if (!final || !rt) return false;
    auto ended = block_on(rt->end(testsupport::run_time().blocking, token, final));
    // The hand-off is confirmed only once the cloud has accepted the end; a refused end leaves the
    // coordinator unconfirmed.
    if (ended) co->handoff_confirmed();
    return ended.has_value();
  }
};

struct Fixture : ::testing::Test {
  testsupport::TempHome home;
  ClaimCloud cloud;
  testsupport::Chromium browser;
  std::string page_target;

  void SetUp() override {
    ASSERT_TRUE(browser.ok()) << browser.error();
    // The route must exist before the target is created, because the browser loads the page at
    // once. Serving it from the fake cloud gives its script cookies on 127.0.0.1.
    cloud.fake.on("GET", "/page", testsupport::Reply{200, "<html><body>p</body></html>", {{"content-type", "text/html"}}});
    auto created = block_on(testsupport::devtools_call(browser.browser_ws(), "Target.createTarget", {{"url", cloud.fake.base() + "/page"}}));
    ASSERT_TRUE(created) << created.error().message;
    page_target = (*created)["targetId"].get<std::string>();
  }

  // Sets a cookie the way a page does: from its own script.
  void page_sets(const std::string& assignment) {
    // The assignment is pasted between single quotes, so it must contain no quote or backslash of
    // its own.
    auto r = block_on(testsupport::devtools_call(browser.page_ws(page_target), "Runtime.evaluate",
                                   {{"expression", "document.cookie = '" + assignment + "'"}}));
    // A fatal assertion in a helper returns from the helper only; the test that called it carries
    // on and is reported as failed.
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(Fixture, RestoreWritesTheSnapshotAndAPageChangeIsUploadedOnce) {
  cloud.seed("shop1", Json::array({cookie_json("sid", "cloud-1"), cookie_json("pref", "x")}), 4);
  page_sets("stale=local");  // the jar before the restore: replaced by the snapshot
  Device d{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(d.launch(), std::nullopt);
  auto s = d.co->status();
  EXPECT_EQ(s.phase, "restored");
  EXPECT_EQ(s.version, 4);
  EXPECT_EQ(s.cookie_count, 2u);
  auto jar = block_on(read_instance_cookies(d.env, *d.instance));
  ASSERT_TRUE(jar);
  EXPECT_EQ(jar->first.size(), 2u) << "the stale local cookie is gone";

  // Forgets the launch's traffic, so the counts below cover only what the page change causes.
  cloud.fake.clear_requests();
  page_sets("sid=page-2");
  d.reg.notify_profile("p-shop1");  // the extension's report wakes the loop at once
  ASSERT_TRUE(eventually([&] { return cloud.account("shop1").version == 5; }));
  auto uploads = cloud.fake.requests_to("/api/v1/seller/accounts/shop1/runtime/snapshot");
  ASSERT_EQ(uploads.size(), 1u);
  auto body = Json::parse(uploads[0].body);
  EXPECT_EQ(body["expectedVersion"], 4);
  // Two cookies were restored but only sid changed, so pref must not appear in the delta.
  ASSERT_EQ(body["delta"].size(), 1u);
  const auto& entry = body["delta"][0];
  EXPECT_EQ(entry["key"], R"(["127.0.0.1","/","sid",null])");
  EXPECT_EQ(entry["after"]["value"], "page-2");
  CookieRecord before;
  before.name = "sid";
  before.value = "cloud-1";
  before.domain = "127.0.0.1";
  // The hash is checked against the record read from the browser before the page changed it. That
  // is why the jar was read above, ahead of page_sets.
  auto old = std::find_if(jar->first.begin(), jar->first.end(), [](auto& c) { return c.name == "sid"; });
  ASSERT_NE(old, jar->first.end());
  EXPECT_EQ(entry["beforeHash"], sha256_hex(canonical(*old)));
  // The cloud's version rises before the device has handled the reply, so the device's own state
  // needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return d.co->status().phase == "synced"; }));
  EXPECT_FALSE(d.co->pending_upload());

  // Idle ticks publish nothing more.
  for (int i = 0; i < 3; ++i) {
    // The clock may move only once the loop is waiting on it. Moved earlier, the advance would
    // pass unnoticed and the loop would then wait for a further 2 s.
    ASSERT_TRUE(eventually([&] { return d.clock->sleeping(std::chrono::seconds(2)) == 1; }));
    d.clock->advance(std::chrono::seconds(2));
  }
  // The loop waiting again shows that the third pass is over, so an upload from it would already
  // be counted.
  ASSERT_TRUE(eventually([&] { return d.clock->sleeping(std::chrono::seconds(2)) == 1; }));
  EXPECT_EQ(cloud.fake.requests_to("/api/v1/seller/accounts/shop1/runtime/snapshot").size(), 1u);
  EXPECT_EQ(d.co->status().phase, "unchanged");
  EXPECT_EQ(cloud.account("shop1").publications, 1);

  ASSERT_TRUE(d.close());
  EXPECT_TRUE(cloud.account("shop1").handoff_ready);
  // Nothing changed after the upload, so the final sync keeps version 5 instead of making a sixth.
  EXPECT_EQ(d.co->final_version(), 5);
  EXPECT_EQ(d.co->status().phase, "closed");
}

TEST_F(Fixture, ASecondDeviceIsRefusedWhileTheFirstHoldsThenRestoresItsFinalCookies) {
  Device first{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(first.launch(), std::nullopt);
  page_sets("cart=three-items");
  first.reg.notify_profile("p-shop1");
  // Waiting for version 1 keeps the two cart changes apart. Otherwise the close could publish both
  // as one, and the final version would be 1, not 2.
  ASSERT_TRUE(eventually([&] { return cloud.account("shop1").version == 1; }));

  testsupport::Chromium other;
  ASSERT_TRUE(other.ok()) << other.error();
  Device second{home.path() / "dev-b", cloud, other};
  EXPECT_EQ(second.launch(), "原设备会话尚未完成同步，请先在原设备完成移交");

  page_sets("cart=four-items");  // changed just before the close: the final sync publishes it
  ASSERT_TRUE(first.close());
  EXPECT_EQ(first.co->final_version(), 2);

  // A fresh Device on the same directory, because the refused launch has already used up the
  // coordinator of the one before.
  Device again{home.path() / "dev-b", cloud, other};
  ASSERT_EQ(again.launch(), std::nullopt);
  auto jar = block_on(read_instance_cookies(again.env, *again.instance));
  ASSERT_TRUE(jar);
  ASSERT_EQ(jar->first.size(), 1u);
  EXPECT_EQ(jar->first[0].value, "four-items");
  EXPECT_EQ(again.co->status().version, 2);
  block_on(before_close(again.reg, "shop1"));
}

TEST_F(Fixture, AnotherAccountsSignInInsideTheBrowserNeverReachesTheUploadsWhileItsDomainsAreHeld) {
  Device d{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(d.launch(), std::nullopt);
  // The odd spelling is deliberate: the hold must match whatever the letter case, and must also
  // cover the leading-dot and the www cookie set below.
  const auto hold = d.co->hold_back_domains({"Attached.TEST"});
  // The other account signs in: its session lands in this browser's jar beside a change
  // of this account's own.
  Json attached = Json::array({{{"name", "sid"}, {"value", "attached-session"}, {"domain", ".attached.test"}, {"path", "/"}},
                               {{"name", "at-main"}, {"value", "x"}, {"domain", "www.Attached.test"}, {"path", "/"}}});
  // Set through DevTools because a page's script cannot write cookies for a foreign domain.
  auto set = block_on(testsupport::devtools_call(browser.page_ws(page_target), "Network.setCookies", {{"cookies", attached}}));
  ASSERT_TRUE(set) << set.error().message;
  // This account's own change makes sure an upload happens at all; without one, the absence of the
  // held cookies would prove nothing.
  page_sets("own=1");
  d.reg.notify_profile("p-shop1");
  ASSERT_TRUE(eventually([&] { return cloud.account("shop1").version == 1; }));
  auto uploads = cloud.fake.requests_to("/api/v1/seller/accounts/shop1/runtime/snapshot");
  ASSERT_EQ(uploads.size(), 1u);
  const auto body = Json::parse(uploads[0].body);
  ASSERT_EQ(body["delta"].size(), 1u) << body.dump();
  EXPECT_EQ(body["delta"][0]["key"], R"(["127.0.0.1","/","own",null])");
  EXPECT_EQ(uploads[0].body.find("attached"), std::string::npos);

  // The close's checks look past the held cookies too, so the hand-off still completes.
  ASSERT_TRUE(d.close());
  EXPECT_EQ(d.co->final_version(), 1);
  EXPECT_EQ(cloud.fake.requests_to("/api/v1/seller/accounts/shop1/runtime/snapshot").size(), 1u);
  // Released only after the close, so the final sync still runs with the hold in place.
  d.co->release_domains(hold);
}

TEST_F(Fixture, ALostLeaseRevokesAtTheHeartbeatAndStopsIt) {
  Device d{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(d.launch(), std::nullopt);
  // The cloud gives the claim to someone else.
  cloud.fake.on("POST", "/api/v1/seller/accounts/shop1/runtime/heartbeat",
                testsupport::Reply::json(429, R"({"code":"RUNTIME_REVOKED"})"));
  // The heartbeat's 20 s wait must be registered before the clock moves. The refusal was scripted
  // after the launch, so claiming and binding went through normally.
  ASSERT_TRUE(eventually([&] { return d.clock->sleeping(std::chrono::seconds(20)) == 1; }));
  d.clock->advance(std::chrono::seconds(20));
  // The flag goes up first (it stops everything at once); the status follows it.
  ASSERT_TRUE(eventually([&] { return d.co->is_revoked() && d.co->status().error.has_value(); }));
  auto s = d.co->status();
  EXPECT_EQ(s.phase, "lease_lost");
  EXPECT_EQ(s.error, "账号运行租约已失效");
  EXPECT_FALSE(s.retryable);
  // No further heartbeat is waiting, and a later pass makes no cloud call.
  ASSERT_TRUE(eventually([&] { return d.clock->sleeping(std::chrono::seconds(20)) == 0; }));
  // The same advance ended the loop's 2 s wait: a pass that began before the revocation
  // may still renew the claim, so wait until the loop waits again.
  ASSERT_TRUE(eventually([&] { return d.clock->sleeping(std::chrono::seconds(2)) == 1; }));
  // Cleared only now that neither timer can still have a call under way; an earlier renewal would
  // look like a call after the revocation.
  cloud.fake.clear_requests();
  auto pass = block_on(d.co->sync(true));
  ASSERT_FALSE(pass);
  // Only the cloud's API counts: the page's own loads (a favicon) reach the same server.
  for (const auto& r : cloud.fake.requests()) {
    if (r.path.starts_with("/api/")) ADD_FAILURE() << "cloud call after the revocation: " << r.method << " " << r.target;
  }
  d.co->closed();
}

TEST_F(Fixture, QuiesceFreezesThePagesAndSettles) {
  Device d{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(d.launch(), std::nullopt);
  auto frozen = block_on(quiesce(d.env, *d.instance));
  ASSERT_TRUE(frozen) << frozen.error().message;
  auto listed = block_on(testsupport::devtools_call(browser.browser_ws(), "Target.getTargets", Json::object()));
  ASSERT_TRUE(listed);
  bool page = false;
  // The flag gathers over all targets, since the test's page may stand anywhere in the list.
  for (const auto& t : (*listed)["targetInfos"]) page = page || t["targetId"] == page_target;
  EXPECT_TRUE(page) << "pages are frozen, never closed";
  d.co->closed();
}

// A page that registers a service worker and notes its own lifecycle events.
constexpr char kWorkerPage[] = R"(<html><body>w<script>
window.__events = [];
document.addEventListener('freeze', () => window.__events.push('freeze'));
document.addEventListener('resume', () => window.__events.push('resume'));
navigator.serviceWorker.register('/sw.js').then(() => window.__events.push('registered'));
</script></body></html>)";
// skipWaiting and clients.claim let the worker activate at once and take over the page that is
// already open, with no reload needed.
constexpr char kWorker[] = R"(self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', () => {});)";

TEST_F(Fixture, TheCloseStopsAServiceWorkerAndLeavesItsPageFrozen) {
  cloud.fake.on("GET", "/worker-page", testsupport::Reply{200, kWorkerPage, {{"content-type", "text/html"}}});
  cloud.fake.on("GET", "/sw.js", testsupport::Reply{200, kWorker, {{"content-type", "text/javascript"}}});
  auto created =
      block_on(testsupport::devtools_call(browser.browser_ws(), "Target.createTarget", {{"url", cloud.fake.base() + "/worker-page"}}));
  ASSERT_TRUE(created) << created.error().message;
  const std::string worker_page = (*created)["targetId"].get<std::string>();
  // A failed listing gives an empty list, which the wait for the worker's start simply tries
  // again.
  auto workers = [&] {
    std::vector<std::string> ids;
    auto listed = block_on(testsupport::devtools_call(browser.browser_ws(), "Target.getTargets", Json::object()));
    if (!listed) return ids;
    for (const auto& t : (*listed)["targetInfos"]) {
      if (t["type"] == "service_worker") ids.push_back(t["targetId"]);
    }
    return ids;
  };
  // Registration runs on after the page has loaded. The worker must be up before the launch, or
  // the close would have nothing to stop.
  ASSERT_TRUE(eventually([&] { return !workers().empty(); })) << "the page's service worker never started";

  Device d{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(d.launch(), std::nullopt);
  ASSERT_TRUE(d.close());
  EXPECT_TRUE(workers().empty()) << "the close stops the worker";
  auto listed = block_on(testsupport::devtools_call(browser.browser_ws(), "Target.getTargets", Json::object()));
  ASSERT_TRUE(listed);
  bool kept = false;
  for (const auto& t : (*listed)["targetInfos"]) kept = kept || t["targetId"] == worker_page;
  EXPECT_TRUE(kept) << "pages are frozen, never closed";

  // After the close, with the close's own DevTools connections gone, the page is still
  // frozen: it saw "freeze" and no "resume".
  const Json page_state = {{"expression", "JSON.stringify({events: window.__events})"}, {"returnByValue", true}};
  auto after = block_on(testsupport::devtools_call(browser.page_ws(worker_page), "Runtime.evaluate", page_state));
  ASSERT_TRUE(after) << after.error().message;
  // The script returns its events as JSON text, so the value is parsed a second time here.
  const auto seen = Json::parse((*after)["result"]["value"].get<std::string>());
  // The whole list is compared, so an extra event or another order fails too. "registered" comes
  // first because the worker was up before the close began.
  EXPECT_EQ(seen["events"], Json::array({"registered", "freeze"}));
}

TEST_F(Fixture, FrozenPagesStayOfflineOnlyWhileTheFreezingConnectionsAreHeld) {
  Device d{home.path() / "dev-a", cloud, browser};
  ASSERT_EQ(d.launch(), std::nullopt);
  auto online = [&]() -> std::optional<bool> {
    auto r = block_on(testsupport::devtools_call(browser.page_ws(page_target), "Runtime.evaluate",
                                   {{"expression", "navigator.onLine"}, {"returnByValue", true}}));
    // A failed call gives no value instead of false, so a lost connection cannot pass for an
    // offline page.
    if (!r) return std::nullopt;
    return (*r)["result"]["value"].get<bool>();
  };
  ASSERT_EQ(online(), true);
  std::vector<cdp::CdpSession> held;
  // This form of quiesce hands the freezing sessions to the caller, and the page stays offline for
  // as long as they are open.
  auto frozen = block_on(quiesce(d.env, *d.instance, held));
  ASSERT_TRUE(frozen) << frozen.error().message;
  EXPECT_EQ(online(), false) << "offline while the close re-checks the jar";
  // What the hold is for: the browser lifts the emulation with the connection.
  auto release = [&]() -> asio::awaitable<void> {
    for (auto& s : held) co_await cdp::close(std::move(s));
  };
  // The coroutine uses the lambda's captures while it runs, so the lambda is a named local that
  // outlives this wait.
  block_on(release());
  held.clear();
  // The browser lifts the emulation some time after the connections close, so the page is asked
  // repeatedly.
  ASSERT_TRUE(eventually([&] { return online() == true; }));
  d.co->closed();
}

}  // namespace
}  // namespace vorlix::sync_engine
