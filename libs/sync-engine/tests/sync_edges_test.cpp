// The sync engine's timers and edge cases against a scripted DevTools browser and the
// stateful claim cloud, with a clock the test moves: the 8 s back-off, the 12 s close
// limit, the 15 s freshness of a heartbeat, the end a close owes, passes while paused,
// after a local mark and on a bad receipt, the access-policy fetch and the close's
// walk over the browser's targets.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "vorlix/testsupport/archives.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/manual_wall_clock.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/sync_engine/final_sync.h"
#include "vorlix/cookie_sync/restore.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/files/files.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/scripted_browser.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::sync_engine {
namespace {

using namespace cookie_sync;
using namespace account_claim;

using testsupport::ClaimCloud;
using testsupport::eventually;
using FakeBrowser = testsupport::ScriptedBrowser;
using testsupport::ManualWallClock;
using testsupport::block_on;
using Json = json::Json;
using OJson = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace asio = boost::asio;

constexpr char kAccount[] = "shop1";
constexpr char kHeartbeatPath[] = "/api/v1/seller/accounts/shop1/runtime/heartbeat";
constexpr char kSnapshotPath[] = "/api/v1/seller/accounts/shop1/runtime/snapshot";
constexpr char kEndPath[] = "/api/v1/seller/accounts/shop1/runtime/end";

std::string token_until(std::int64_t exp_s) {
  const Json payload = {{"sub", "u1"}, {"organization_id", "org"}, {"exp", exp_s}};
  return testsupport::unsigned_jwt(payload);
}

OJson cookie(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}, {"domain", ".a.test"}, {"path", "/"}};
}

// One account launched against the fake browser: claimed, bound, its snapshot in the
// jar and confirmed as the baseline.
struct Engine : ::testing::Test {
  testsupport::TempHome home;
  ClaimCloud cloud;
  FakeBrowser browser;
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(session::now_ms());
  SyncEnv env{testsupport::run_time(), clock};
  Registry reg;
  std::string token = token_until(session::now_ms() / 1000 + 7200);
  std::shared_ptr<Coordinator> co;

  void launch(OJson jar = OJson::array({cookie("sid", "1")}), std::int64_t version = 3, Registry* in = nullptr) {
    cloud.seed(kAccount, Json::parse(jar.dump()), version);
    browser.set_jar(jar);
    const auto blocking = env.rt.blocking;
    co = (in ? *in : reg).begin(env, kAccount, std::string("p-") + kAccount, std::nullopt, token, false);
    auto device = device_id(home.path() / "app");
    ASSERT_TRUE(device) << device.error().message;
    auto rt = block_on(AccountRuntime::acquire(blocking, cloud.endpoint(), token, kAccount, std::string("p-") + kAccount, *device));
    ASSERT_TRUE(rt) << rt.error().message;
    auto dir = rt->make_directory(home.path() / "app");
    ASSERT_TRUE(dir) << dir.error().message;
    rt->directory = *dir;
    auto bound = block_on(rt->bind(blocking, token, browser.instance(), FakeBrowser::kPid, "s1"));
    ASSERT_TRUE(bound) << bound.error().message;
    co->bind_runtime(*rt);
    co->set_port(static_cast<std::uint16_t>(browser.peer.port()));
    co->bind_instance(browser.instance());
    auto records = records_from_value(Json::parse(jar.dump()));
    ASSERT_TRUE(records);
    auto confirmed = block_on(co->confirm_snapshot(*records, version, true));
    ASSERT_TRUE(confirmed) << confirmed.error().message;
    cloud.fake.clear_requests();
  }

  void TearDown() override {
    if (co) co->closed();
  }

  // The user signs in (again) as the owner of the claims above.
  void sign_in() {
    session::Session fresh;
    fresh.access_token = token_until(clock->now_ms() / 1000 + 3600);
    fresh.refresh_token = "r";
    fresh.expires_at = clock->now_ms() + 3'600'000;
    fresh.user_key = "u1:org";
    fresh.updated_at = clock->now_ms();
    fresh.updated_by = "test";
    ASSERT_TRUE(session::store::write_unlocked(fresh));
  }

  std::size_t calls_to(const char* path) const { return cloud.fake.requests_to(path).size(); }
};

// --- The loop's back-off ---

TEST_F(Engine, AnErrorHoldsTheLoopBackEightSecondsAndAWakeDoesNotCutItShort) {
  launch();
  browser.set_jar(OJson::array({{{"name", "broken"}}}));  // unreadable: a retryable failure
  co->start();
  ASSERT_TRUE(eventually([&] { return clock->sleeping(seconds(2)) == 1; }));
  clock->advance(seconds(2));
  ASSERT_TRUE(eventually([&] { return clock->sleeping(seconds(8)) == 1; }));
  EXPECT_EQ(co->status().phase, "error");
  EXPECT_EQ(co->status().error, "Cookie格式异常");
  const auto reads = browser.count("Storage.getCookies");

  reg.notify_profile("p-shop1");  // an extension report during the back-off is kept, not acted on
  clock->advance(milliseconds(7999));
  EXPECT_EQ(clock->sleeping(seconds(8)), 1u);
  EXPECT_EQ(browser.count("Storage.getCookies"), reads);

  // At 8 s the remembered report starts the next pass at once; the recorded error makes
  // it renew the claim first.
  clock->advance(milliseconds(1));
  ASSERT_TRUE(eventually([&] { return browser.count("Storage.getCookies") == reads + 1; }));
  ASSERT_TRUE(eventually([&] { return clock->sleeping(seconds(8)) == 1; }));
  EXPECT_EQ(calls_to(kHeartbeatPath), 1u);

  // Repaired: the next pass succeeds and the loop is back to its 2 s pace.
  browser.set_jar(OJson::array({cookie("sid", "1")}));
  clock->advance(seconds(8));
  ASSERT_TRUE(eventually([&] { return clock->sleeping(seconds(2)) == 1; }));
  clock->advance(seconds(2));
  ASSERT_TRUE(eventually([&] { return co->status().phase == "unchanged"; }));
  ASSERT_TRUE(eventually([&] { return clock->sleeping(seconds(2)) == 1; }));
  EXPECT_EQ(clock->sleeping(seconds(8)), 0u);
  EXPECT_EQ(calls_to(kSnapshotPath), 0u);
}

// --- The close's 12 s limit ---

TEST_F(Engine, ACloseStuckPastTwelveSecondsRecordsTheTimeoutAndStillCloses) {
  launch();
  browser.hang_cookie_reads(true);
  std::atomic<bool> done{false};
  asio::co_spawn(asio::make_strand(env.rt.io), before_close(reg, kAccount), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(eventually([&] { return browser.count("Storage.getCookies") == 2; }));  // confirm's read, then this one
  ASSERT_TRUE(eventually([&] { return clock->sleeping(seconds(12)) == 1; }));
  clock->advance(milliseconds(11999));
  EXPECT_FALSE(co->is_closed());
  clock->advance(milliseconds(1));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(co->is_closed());
  auto s = co->status();
  EXPECT_EQ(s.error, "关闭前上传超时，最后一次变更尚未确认；本地会话已保留");
  EXPECT_TRUE(s.retryable);
  EXPECT_EQ(s.phase, "error");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(co->final_version()) << "a close that timed out is no safe hand-off";
  EXPECT_EQ(browser.count("Page.setWebLifecycleState"), 0u) << "nothing frozen";
  EXPECT_TRUE(reg.unsent_ends().empty()) << "the managed close sends its own end";
}

// --- verify_assistance ---

TEST_F(Engine, AssistanceRenewsTheClaimOnlyWhenTheLastContactIsFifteenSecondsOld) {
  launch();
  const auto check = [&] { return block_on(reg.verify_assistance(kAccount, token)); };
  ASSERT_TRUE(check());
  EXPECT_EQ(calls_to(kHeartbeatPath), 1u) << "no contact yet";
  clock->advance(seconds(10));
  ASSERT_TRUE(check());
  clock->advance(milliseconds(4999));
  ASSERT_TRUE(check());
  EXPECT_EQ(calls_to(kHeartbeatPath), 1u) << "14.999 s after the contact";
  clock->advance(milliseconds(1));
  ASSERT_TRUE(check());
  EXPECT_EQ(calls_to(kHeartbeatPath), 2u) << "15 s after the contact";
  clock->advance(milliseconds(-1000));
  ASSERT_TRUE(check());
  EXPECT_EQ(calls_to(kHeartbeatPath), 3u) << "a clock that went back forces the heartbeat";
  EXPECT_FALSE(co->is_revoked());
  EXPECT_FALSE(co->status().error);
}

TEST_F(Engine, AssistanceRetriesANetworkFailureAndRevokesARefusal) {
  launch();
  cloud.on_reply([](const std::string& action, Json&) -> std::optional<testsupport::Reply> {
    if (action == "heartbeat") return testsupport::Reply::json(503, "{}");
    return std::nullopt;
  });
  auto failed = block_on(reg.verify_assistance(kAccount, token));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "账号同步服务器暂时不可用");
  EXPECT_FALSE(co->is_revoked());
  EXPECT_EQ(co->status().phase, "error");
  EXPECT_TRUE(co->status().retryable);

  cloud.on_reply([](const std::string& action, Json&) -> std::optional<testsupport::Reply> {
    if (action == "heartbeat") return testsupport::Reply::json(429, R"({"code":"RUNTIME_REVOKED"})");
    return std::nullopt;
  });
  failed = block_on(reg.verify_assistance(kAccount, token));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "账号运行租约已失效");
  EXPECT_TRUE(co->is_revoked());
  EXPECT_EQ(co->status().phase, "lease_lost");
  // Refused from now on before any check runs.
  failed = block_on(reg.verify_assistance(kAccount, token));
  EXPECT_EQ(failed.error().message, "账号浏览器已关闭或会话校验未通过，请重新启动");
}

TEST_F(Engine, AssistanceRevokesWhenTheBrowserBehindThePortChanged) {
  launch();
  ASSERT_TRUE(block_on(reg.verify_assistance(kAccount, token)));
  browser.name_browser("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
  auto failed = block_on(reg.verify_assistance(kAccount, token));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "浏览器实例已更换，请重新启动该账号浏览器");
  EXPECT_TRUE(co->is_revoked());
  EXPECT_EQ(co->status().phase, "binding_conflict");
}

// --- The connections a pass keeps to the browser ---

TEST_F(Engine, PassesReadOverOneKeptConnectionAndMakeANewOneWhenTheBrowserDroppedIt) {
  launch();
  auto pass = [&] { return block_on(co->sync(false)); };
  const auto upgrades = [&] { return browser.peer.upgrade_targets().size(); };
  const auto before = upgrades();
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(upgrades(), before + 1) << "the second pass reads over the first one's connection";
  EXPECT_EQ(co->status().phase, "unchanged");

  browser.drop_after_cookie_reads(true);
  ASSERT_TRUE(pass());  // answered, then the browser drops the connection
  browser.drop_after_cookie_reads(false);
  browser.set_jar(OJson::array({cookie("sid", "2")}));
  auto after_drop = pass();
  ASSERT_TRUE(after_drop) << after_drop.error().message;
  EXPECT_EQ(upgrades(), before + 2) << "the dropped connection is made anew";
  EXPECT_EQ(co->status().phase, "synced") << "the pass after the drop still read the jar";
  EXPECT_EQ(calls_to(kSnapshotPath), 1u);
}

// An idle pass knows its jar by the reply's bytes from its result on: the
// id before it grows from read to read over a kept connection, and must not make the
// same jar look changed (parsed again, compared, published).
TEST_F(Engine, AnIdleReplyIsKnownByItsBytesWhateverItsId) {
  launch();
  const auto read_ids = [&] {
    std::vector<std::uint64_t> ids;
    for (const auto& text : browser.peer.received()) {
      auto m = OJson::parse(text, nullptr, false);
      if (m.is_object() && m.value("method", "") == "Storage.getCookies") ids.push_back(m["id"].get<std::uint64_t>());
    }
    return ids;
  };
  // The account's passes over its kept connection: the first reads and compares, the
  // later ones know the jar under their new ids and publish nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(block_on(co->sync(false)));
  auto ids = read_ids();
  ASSERT_GE(ids.size(), 3u);
  EXPECT_LT(ids[ids.size() - 2], ids.back()) << "the replies came under growing ids";
  EXPECT_EQ(calls_to(kSnapshotPath), 0u);
  EXPECT_EQ(co->status().phase, "unchanged");

  // The read itself, with a jar large enough to come in many pieces.
  OJson jar = OJson::array();
  for (int i = 0; i < 1500; ++i) jar.push_back(cookie("c" + std::to_string(i), std::string(200, static_cast<char>('a' + i % 26))));
  browser.set_jar(jar);
  auto link = std::make_shared<cdp::BrowserLink>();
  auto first = block_on(read_instance_cookies_since(env, browser.instance(), nullptr, link));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->jar);
  EXPECT_EQ(first->jar->first.size(), 1500u);
  ASSERT_TRUE(first->reply);
  const std::string text = ",\"result\":" + OJson{{"cookies", jar}}.dump() + "}";
  EXPECT_EQ(*first->reply, text) << "the reply's text from its result on";
  auto again = block_on(read_instance_cookies_since(env, browser.instance(), first->reply, link));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->jar) << "a reply known by its bytes is not parsed";
  EXPECT_EQ(again->reply, first->reply);
  ids = read_ids();
  EXPECT_LT(ids[ids.size() - 2], ids.back()) << "the two replies differ in their id";
  // Over a new connection the id starts again, and the reply is still known.
  auto fresh = block_on(read_instance_cookies_since(env, browser.instance(), first->reply));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->jar);
  EXPECT_EQ(fresh->reply, first->reply);
  // One cookie more under the same id sequence: read and parsed.
  jar.push_back(cookie("new", "1"));
  browser.set_jar(jar);
  auto changed = block_on(read_instance_cookies_since(env, browser.instance(), first->reply, link));
  ASSERT_TRUE(changed) << changed.error().message;
  ASSERT_TRUE(changed->jar);
  EXPECT_EQ(changed->jar->first.size(), 1501u);
  ASSERT_TRUE(changed->reply);
  EXPECT_NE(*changed->reply, *first->reply);
}

// A reply is known only when every byte from its result on is the kept reply's: one
// byte changed at its head, in its middle or as its last, or one byte more or less at
// its end, and it is read and parsed. A kept reply is still known over the new
// connection made after the browser dropped the old one.
TEST_F(Engine, AReplyDifferingFromTheKeptOneInAnyByteIsRead) {
  OJson jar = OJson::array();
  for (int i = 0; i < 1500; ++i) jar.push_back(cookie("c" + std::to_string(i), std::string(200, static_cast<char>('a' + i % 26))));
  // The reply's text after its id, as the browser sends it; white space after the
  // object lets the last byte change while the reply still reads as the same jar.
  const std::string kept = ",\"result\":" + OJson{{"cookies", jar}}.dump() + "} ";
  std::mutex mutex;
  std::string answer = kept;
  bool drop = false;
  browser.peer.on_message([&](const std::string&, const OJson& m) {
    std::vector<testsupport::Send> out;
    if (!m.is_object() || m.value("method", "") != "Storage.getCookies") return out;
    std::lock_guard lock(mutex);
    out.push_back(testsupport::Send::text("{\"id\":" + m["id"].dump() + answer));
    if (drop) out.push_back(testsupport::Send::drop());
    return out;
  });
  const auto answer_with = [&](std::string text, bool then_drop = false) {
    std::lock_guard lock(mutex);
    answer = std::move(text);
    drop = then_drop;
  };
  auto link = std::make_shared<cdp::BrowserLink>();
  const auto read = [&](JarReply last) { return block_on(read_instance_cookies_since(env, browser.instance(), last, link)); };
  auto first = read(nullptr);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->jar);
  ASSERT_TRUE(first->reply);
  ASSERT_EQ(*first->reply, kept);
  const JarReply last = first->reply;

  const auto changed_at = [&](std::size_t at) {
    std::string text = kept;
    text[at] = text[at] == 'z' ? 'y' : static_cast<char>(text[at] + 1);
    return text;
  };
  const auto value_of = [&](const std::string& name) { return kept.find("\"value\":\"", kept.find("\"" + name + "\"")) + 9; };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"the first cookie's name", changed_at(kept.find("\"c0\"") + 1)},
      {"a value in the middle", changed_at(value_of("c750") + 100)},
      {"the last byte", kept.substr(0, kept.size() - 1) + "\n"},
      {"one byte more at the end", kept + " "},
      {"one byte less at the end", kept.substr(0, kept.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.text);
    auto changed = read(last);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_TRUE(changed->jar) << "a reply that differs from the kept one is parsed";
    ASSERT_TRUE(changed->reply);
    EXPECT_TRUE(*changed->reply == c.text) << "this reply is the one handed back";
  }

  // The kept reply again, over the connection made anew after the browser dropped one.
  const auto upgrades = browser.peer.upgrade_targets().size();
  answer_with(kept, true);
  auto before_drop = read(last);
  ASSERT_TRUE(before_drop) << before_drop.error().message;
  EXPECT_FALSE(before_drop->jar);
  answer_with(kept);
  auto after_drop = read(last);
  ASSERT_TRUE(after_drop) << after_drop.error().message;
  EXPECT_FALSE(after_drop->jar) << "the same bytes over a new connection are known";
  EXPECT_EQ(browser.peer.upgrade_targets().size(), upgrades + 1);
}

// A jar changed by a single character wherever it stands in the reply is uploaded, and
// the pass after the upload knows the new jar unchanged.
TEST_F(Engine, AJarChangedInASingleCharacterIsUploadedWhereverItStands) {
  OJson jar = OJson::array();
  for (int i = 0; i < 300; ++i) jar.push_back(cookie("c" + std::to_string(i), "v" + std::to_string(i) + std::string(40, 'a')));
  launch(jar);
  struct Case {
    const char* name;
    std::size_t index;
    std::function<void(std::string&)> edit;
  };
  const Case cases[] = {
      {"the first cookie's value, first character", 0, [](std::string& v) { v[0] = 'w'; }},
      {"a cookie in the middle, a middle character", 150, [](std::string& v) { v[v.size() / 2] = 'b'; }},
      {"the last cookie's value, last character", 299, [](std::string& v) { v.back() = 'b'; }},
      {"the last cookie's value, one character longer", 299, [](std::string& v) { v += 'c'; }},
      {"the last cookie's value, one character shorter", 299, [](std::string& v) { v.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(block_on(co->sync(false)));
    ASSERT_TRUE(block_on(co->sync(false)));
    ASSERT_EQ(co->status().phase, "unchanged");
    const auto published = calls_to(kSnapshotPath);
    auto value = jar[c.index]["value"].get<std::string>();
    c.edit(value);
    jar[c.index]["value"] = value;
    browser.set_jar(jar);
    auto pass = block_on(co->sync(false));
    ASSERT_TRUE(pass) << pass.error().message;
    EXPECT_EQ(calls_to(kSnapshotPath), published + 1);
    EXPECT_EQ(co->status().phase, "synced");
    const std::string name = "c" + std::to_string(c.index);
    std::optional<std::string> in_cloud;
    for (const auto& [key, record] : cloud.account(kAccount).cookies) {
      if (record.value("name", std::string()) == name) in_cloud = record.value("value", std::string());
    }
    EXPECT_EQ(in_cloud, value);
    ASSERT_TRUE(block_on(co->sync(false)));
    EXPECT_EQ(calls_to(kSnapshotPath), published + 1) << "the uploaded jar is then known unchanged";
    EXPECT_EQ(co->status().phase, "unchanged");
  }
}

// The same bytes as a reply whose upload failed are never taken for a synced jar: the
// next pass sends the upload again, and only the pass after that finds the jar
// unchanged. Whether the cloud refused the upload or applied it and its answer was lost.
TEST_F(Engine, AReplyWhoseUploadFailedIsNotTakenAsUnchanged) {
  struct Case {
    const char* name;
    std::function<void(bool)> fail;  // on, then off
  };
  const Case cases[] = {
      {"refused before it was applied",
       [&](bool on) { cloud.refuse("snapshot", on ? std::optional(testsupport::Reply{.status = 503, .body = "{}"}) : std::nullopt); }},
      {"applied, the answer lost",
       [&](bool on) {
         cloud.on_reply(on ? ClaimCloud::Hook([](const std::string& action, Json&) -> std::optional<testsupport::Reply> {
           if (action == "snapshot") return testsupport::Reply{.drop = true};
           return std::nullopt;
         })
                           : nullptr);
       }},
  };
  launch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(block_on(co->sync(false)));
    ASSERT_TRUE(block_on(co->sync(false)));
    ASSERT_EQ(co->status().phase, "unchanged");
    const auto version = cloud.account(kAccount).version;
    cloud.fake.clear_requests();
    browser.set_jar(OJson::array({cookie("sid", c.name)}));
    c.fail(true);
    ASSERT_FALSE(block_on(co->sync(false)));
    c.fail(false);
    auto pass = block_on(co->sync(false));
    ASSERT_TRUE(pass) << pass.error().message;
    EXPECT_EQ(calls_to(kSnapshotPath), 2u) << "the same bytes are sent again";
    EXPECT_EQ(cloud.account(kAccount).version, version + 1);
    EXPECT_EQ(co->status().version, version + 1);
    ASSERT_TRUE(block_on(co->sync(false)));
    EXPECT_EQ(calls_to(kSnapshotPath), 2u);
    EXPECT_EQ(co->status().phase, "unchanged");
  }
}

// A pass over connections kept from the pass before finds what a fresh one would: the
// browser behind the port changed, or its proven process is another.
void expect_kept_pass_refused(Engine& t, const std::function<void()>& change, const char* text) {
  t.launch();
  ASSERT_TRUE(block_on(t.co->instance_copy()->verify_process(t.env.rt.blocking, FakeBrowser::kPid)));
  ASSERT_TRUE(block_on(t.co->sync(false)));
  ASSERT_TRUE(block_on(t.co->sync(false)));
  change();
  auto failed = block_on(t.co->sync(false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, text);
  EXPECT_EQ(t.co->status().error, text);
  // The binding no longer holds: the pass revokes the coordinator and says so.
  EXPECT_TRUE(t.co->is_revoked());
  EXPECT_EQ(t.co->status().phase, "binding_conflict");
}

TEST_F(Engine, APassOverAKeptConnectionStillFindsAnotherBrowserBehindThePort) {
  expect_kept_pass_refused(*this, [&] { browser.name_browser("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"); },
                           "浏览器实例已更换，请重新启动该账号浏览器");
}

TEST_F(Engine, APassOverAKeptConnectionStillFindsAnotherBrowserProcess) {
  expect_kept_pass_refused(
      *this,
      [&] {
        browser.on([](const std::string& method, const OJson&) -> std::optional<OJson> {
          if (method != "SystemInfo.getProcessInfo") return std::nullopt;
          return OJson{{"processInfo", {{{"type", "browser"}, {"id", FakeBrowser::kPid + 1}}}}};
        });
      },
      "浏览器调试端口属于其他进程，已停止账号启动");
}

TEST_F(Engine, AssistanceRevokesTheCoordinatorANewerLaunchReplacedMeanwhile) {
  launch();
  // Set on the fake cloud's thread; the socket orders it before the reply, which the
  // race detector cannot see, so a mutex says it.
  std::mutex newer_mutex;
  std::shared_ptr<Coordinator> newer_launch;
  cloud.on_reply([&](const std::string& action, Json&) -> std::optional<testsupport::Reply> {
    // The relaunch lands while the assistance check waits for the claim's renewal.
    std::lock_guard lock(newer_mutex);
    if (action == "heartbeat" && !newer_launch) {
      newer_launch = reg.begin(env, kAccount, "p-shop1", std::nullopt, token, false);
    }
    return std::nullopt;
  });
  auto old = co;
  auto failed = block_on(reg.verify_assistance(kAccount, token));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "账号运行会话已变化，已停止自动化");
  EXPECT_TRUE(old->is_revoked());
  const auto newer = [&] {
    std::lock_guard lock(newer_mutex);
    return newer_launch;
  }();
  ASSERT_TRUE(newer);
  EXPECT_FALSE(newer->is_revoked());
  cloud.on_reply(nullptr);
  newer->closed();
}

// --- The end a close owes ---

TEST_F(Engine, ClosedEndsTheClaimOnceWithTheBindingAndNoVersion) {
  launch();
  co->closed();
  co->closed();
  ASSERT_TRUE(eventually([&] { return calls_to(kEndPath) == 1; }));
  auto body = Json::parse(cloud.fake.requests_to(kEndPath)[0].body);
  EXPECT_EQ(body["browserInstanceId"], std::string(FakeBrowser::kBrowserId));
  EXPECT_EQ(body["browserPid"], FakeBrowser::kPid);
  EXPECT_EQ(body["claim"]["runtimeId"], "rt-1");
  EXPECT_FALSE(body.contains("confirmedVersion"));
  EXPECT_FALSE(cloud.account(kAccount).holder) << "the claim is free for another device";
  EXPECT_EQ(co->status().phase, "closed");
  EXPECT_FALSE(co->status().running);
  EXPECT_TRUE(reg.unsent_ends().empty());
}

TEST_F(Engine, AManagedCloseLeavesTheEndToTheCloser) {
  launch();
  co->set_close_managed();
  co->closed();
  // Another account's close goes the same way; once its end arrived, the managed one
  // would have been sent before it.
  auto other = reg.begin(env, "shop2", "p-shop2", std::nullopt, token, false);
  auto device = device_id(home.path() / "app");
  auto rt = block_on(AccountRuntime::acquire(env.rt.blocking, cloud.endpoint(), token, "shop2", "p-shop2", *device));
  ASSERT_TRUE(rt) << rt.error().message;
  other->bind_runtime(*rt);
  other->closed();
  ASSERT_TRUE(eventually([&] { return calls_to("/api/v1/seller/accounts/shop2/runtime/end") == 1; }));
  EXPECT_EQ(calls_to(kEndPath), 0u);
  EXPECT_TRUE(cloud.account(kAccount).holder);
  EXPECT_TRUE(reg.unsent_ends().empty());
}

TEST_F(Engine, AnEndThatCouldNotBeSentIsOwedAndSentByALaterRetry) {
  launch();
  // The launch token runs out while the browser is open; the close has no token.
  clock->advance(seconds(7200));
  co->closed();
  EXPECT_EQ(reg.unsent_ends(), std::vector<std::string>{kAccount});
  block_on(reg.retry_unsent_ends(env.rt));
  EXPECT_EQ(reg.unsent_ends(), std::vector<std::string>{kAccount}) << "still no token: still owed";
  EXPECT_EQ(calls_to(kEndPath), 0u);

  // The user signs in again; the retry now has this owner's fresh token.
  session::Session fresh;
  fresh.access_token = token_until(clock->now_ms() / 1000 + 3600);
  fresh.refresh_token = "r";
  fresh.expires_at = clock->now_ms() + 3'600'000;
  fresh.user_key = "u1:org";
  fresh.updated_at = clock->now_ms();
  fresh.updated_by = "test";
  ASSERT_TRUE(session::store::write_unlocked(fresh));
  // A network failure keeps it owed once more.
  cloud.refuse("end", testsupport::Reply{.drop = true});
  block_on(reg.retry_unsent_ends(env.rt));
  EXPECT_EQ(reg.unsent_ends(), std::vector<std::string>{kAccount});
  cloud.refuse("end", std::nullopt);
  block_on(reg.retry_unsent_ends(env.rt));
  EXPECT_TRUE(reg.unsent_ends().empty());
  EXPECT_FALSE(cloud.account(kAccount).holder);
  auto ends = cloud.fake.requests_to(kEndPath);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().headers["authorization"], "Bearer " + fresh.access_token);
}

TEST_F(Engine, AnEndLostToTheNetworkAtCloseIsOwedAndARefusedOneIsNot) {
  launch();
  cloud.refuse("end", testsupport::Reply::json(503, "{}"));
  co->closed();
  ASSERT_TRUE(eventually([&] { return reg.unsent_ends().size() == 1; }));
  cloud.refuse("end", std::nullopt);
  block_on(reg.retry_unsent_ends(env.rt));
  EXPECT_TRUE(reg.unsent_ends().empty());
  EXPECT_FALSE(cloud.account(kAccount).holder);

  // The cloud ended the claim but its reply was lost: the retry is refused (the claim is
  // gone), and no retry could change that, so it is owed no longer.
  co = nullptr;
  launch();
  cloud.on_reply([](const std::string& action, Json&) -> std::optional<testsupport::Reply> {
    if (action == "end") return testsupport::Reply{.drop = true};
    return std::nullopt;
  });
  co->closed();
  ASSERT_TRUE(eventually([&] { return reg.unsent_ends().size() == 1; }));
  cloud.on_reply(nullptr);
  block_on(reg.retry_unsent_ends(env.rt));
  EXPECT_TRUE(reg.unsent_ends().empty());
  EXPECT_EQ(cloud.fake.requests_to(kEndPath).size(), 2u);
}

TEST_F(Engine, AnOwedEndGoesOutOnceTheCloudAnswersAgain) {
  launch();
  cloud.refuse("end", testsupport::Reply{.drop = true});
  co->closed();
  ASSERT_TRUE(eventually([&] { return reg.unsent_ends().size() == 1; }));
  cloud.refuse("end", std::nullopt);
  EXPECT_TRUE(cloud.account(kAccount).holder);

  // Another account's heartbeat is answered: nobody asks for a retry, yet the owed end goes out.
  auto other = reg.begin(env, "shop2", "p-shop2", std::nullopt, token, false);
  auto device = device_id(home.path() / "app");
  auto rt = block_on(AccountRuntime::acquire(env.rt.blocking, cloud.endpoint(), token, "shop2", "p-shop2", *device));
  ASSERT_TRUE(rt) << rt.error().message;
  other->bind_runtime(*rt);
  ASSERT_TRUE(block_on(other->heartbeat()));
  ASSERT_TRUE(eventually([&] { return !cloud.account(kAccount).holder; })) << "the owed end never went out";
  EXPECT_TRUE(eventually([&] { return reg.unsent_ends().empty(); }));
  EXPECT_EQ(calls_to(kEndPath), 2u);
  other->closed();
}

TEST_F(Engine, AnEndStillOwedWhenTheAppEndsIsSentAtItsNextStart) {
  const auto file = home.path() / "app" / "owed-claim-ends.json";
  {
    Registry first(RegistryOptions{.owed_ends_file = file});
    launch(OJson::array({cookie("sid", "1")}), 3, &first);
    cloud.refuse("end", testsupport::Reply{.drop = true});
    co->closed();
    ASSERT_TRUE(eventually([&] { return first.unsent_ends().size() == 1; }));
    co = nullptr;
  }  // the app ends, the end still owed
  auto kept = files::read_all(file);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->find(token), std::string::npos) << "no token is written down";
  cloud.refuse("end", std::nullopt);
  ASSERT_TRUE(cloud.account(kAccount).holder);

  sign_in();
  Registry next(RegistryOptions{.owed_ends_file = file});
  next.retry_unsent_ends_soon(env.rt);  // start-up
  ASSERT_TRUE(eventually([&] { return !cloud.account(kAccount).holder; })) << "the next start did not end the claim";
  auto ends = cloud.fake.requests_to(kEndPath);
  ASSERT_EQ(ends.size(), 2u);
  auto body = Json::parse(ends.back().body);
  EXPECT_EQ(body["claim"]["runtimeId"], "rt-1");
  EXPECT_EQ(body["browserPid"], FakeBrowser::kPid);
  EXPECT_TRUE(eventually([&] { return next.unsent_ends().empty(); }));
  // What is no longer owed leaves the file too, by the time that run of the app ends.
  next.close();
  ASSERT_TRUE(next.wait_idle(std::chrono::seconds(60)));
  Registry after(RegistryOptions{.owed_ends_file = file});
  block_on(after.retry_unsent_ends(env.rt));
  EXPECT_EQ(cloud.fake.requests_to(kEndPath).size(), 2u);
}

TEST_F(Engine, OwedEndsAreBoundedInNumberAndAge) {
  launch();
  auto runtime = co->runtime_copy();
  ASSERT_TRUE(runtime);
  auto owed = [&](std::string account, std::int64_t at) {
    UnsentEnd end{account, "test", *runtime, "u1:org", false, token, at, clock};
    end.runtime.account_id = account;
    return end;
  };
  const auto now = clock->now_ms();
  for (std::size_t i = 0; i < kMaxOwedEnds + 3; ++i) reg.record_unsent_end(owed("old" + std::to_string(i), now));
  auto accounts = reg.unsent_ends();
  ASSERT_EQ(accounts.size(), kMaxOwedEnds);
  EXPECT_EQ(accounts.front(), "old3") << "the oldest leave first";

  Registry aged;
  aged.record_unsent_end(owed(kAccount, now - kOwedEndLifetimeMs));
  block_on(aged.retry_unsent_ends(env.rt));
  EXPECT_TRUE(aged.unsent_ends().empty()) << "an end past its lifetime is dropped";
  EXPECT_EQ(calls_to(kEndPath), 0u) << "and never sent";
  EXPECT_TRUE(cloud.account(kAccount).holder);
}

// --- Passes while paused, after a local mark, on a bad receipt ---

TEST_F(Engine, APausedAccountPublishesNothingAndKeepsTheChange) {
  launch();
  cloud.set_paused(kAccount, true);
  ASSERT_TRUE(block_on(co->sync(true)));
  EXPECT_EQ(co->status().phase, "admin_paused");
  browser.set_jar(OJson::array({cookie("sid", "2")}));
  auto held = block_on(co->sync(false));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "管理员已暂停账号同步，本地变化已保留");
  auto s = co->status();
  EXPECT_EQ(s.phase, "admin_paused");
  EXPECT_FALSE(s.retryable);
  EXPECT_FALSE(co->is_revoked());
  EXPECT_EQ(calls_to(kSnapshotPath), 0u);

  cloud.set_paused(kAccount, false);
  ASSERT_TRUE(block_on(co->sync(true)));
  EXPECT_EQ(co->status().phase, "synced");
  EXPECT_EQ(cloud.account(kAccount).version, 4);
}

TEST_F(Engine, ALocalMarkPublishesAnUnchangedJarOnce) {
  launch();
  co->mark_local();
  ASSERT_TRUE(block_on(co->sync(false)));
  ASSERT_EQ(calls_to(kSnapshotPath), 1u);
  auto body = Json::parse(cloud.fake.requests_to(kSnapshotPath)[0].body);
  EXPECT_EQ(body["expectedVersion"], 3);
  EXPECT_TRUE(body["delta"].empty());
  EXPECT_FALSE(co->publish_local());
  auto s = co->status();
  EXPECT_EQ(s.phase, "unchanged");
  EXPECT_EQ(s.version, 3);
  EXPECT_TRUE(s.last_confirmed_at);
  ASSERT_TRUE(block_on(co->sync(false)));
  EXPECT_EQ(calls_to(kSnapshotPath), 1u) << "the mark forces one publication only";
}

// An idle pass knows an unchanged jar by its reply's bytes; whatever else makes a pass
// publish still does, even while the browser answers with the very same bytes.
TEST_F(Engine, AJarKnownUnchangedByItsBytesStillPublishesEveryOtherChange) {
  launch();
  std::uint64_t hold = 0;
  struct Case {
    const char* name;
    std::function<void()> before;  // before the pass that finds the jar idle
    std::function<void()> change;  // then, before the pass under test
    bool publishes;
  };
  const Case cases[] = {
      {"nothing else changed", [] {}, [] {}, false},
      {"a local mark", [] {}, [&] { co->mark_local(); }, true},
      {"the cloud's set kept as the baseline", [] {}, [&] { block_on(co->retain_cloud_baseline({})); }, true},
      {"a cookie another writer removed from the baseline", [] {},
       [&] {
         auto records = records_from_value(Json::parse(browser.jar().dump()));
         ASSERT_TRUE(records);
         auto same_version = [](std::optional<std::int64_t> expected) -> asio::awaitable<Result<std::int64_t>> {
           co_return expected.value_or(0);
         };
         ASSERT_TRUE(block_on(co->remove_in_cloud(same_version, *records)));
       },
       true},
      {"a hold released over a jar that differed only in its domains",
       [&] {
         hold = co->hold_back_domains({"b.test"});
         auto jar = browser.jar();
         jar.push_back({{"name", "other"}, {"value", "1"}, {"domain", ".b.test"}, {"path", "/"}});
         browser.set_jar(jar);
       },
       [&] { co->release_domains(hold); }, true},
      {"the browser's jar itself", [] {},
       [&] {
         auto jar = browser.jar();
         jar.push_back(cookie("new", "1"));
         browser.set_jar(jar);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ASSERT_TRUE(block_on(co->sync(false)));
    ASSERT_TRUE(block_on(co->sync(false)));
    ASSERT_EQ(co->status().phase, "unchanged");
    const auto published = calls_to(kSnapshotPath);
    c.change();
    auto pass = block_on(co->sync(false));
    ASSERT_TRUE(pass) << pass.error().message;
    EXPECT_EQ(calls_to(kSnapshotPath) - published, c.publishes ? 1u : 0u);
    if (!c.publishes) {
      EXPECT_EQ(co->status().phase, "unchanged");
    }
    EXPECT_FALSE(co->pending_upload());
  }
}

TEST_F(Engine, ABadReceiptKeepsThePublicationForTheNextPassUnderTheSameRequestId) {
  struct Case {
    std::string name;
    std::int64_t version_shift;
    std::optional<bool> changed;
  };
  const Case cases[] = {{"two versions on", 1, true}, {"unchanged yet a version on", 0, false}};
  std::int64_t version = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!co) launch();
    browser.set_jar(OJson::array({cookie("sid", c.name)}));
    cloud.on_reply([&](const std::string& action, Json& reply) -> std::optional<testsupport::Reply> {
      if (action != "snapshot") return std::nullopt;
      reply["version"] = reply["version"].get<std::int64_t>() + c.version_shift;
      if (c.changed) reply["changed"] = *c.changed;
      return std::nullopt;
    });
    auto bad = block_on(co->sync(false));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "同步回执版本异常");
    EXPECT_EQ(co->status().phase, "error");
    EXPECT_TRUE(co->status().retryable);
    auto pending = co->pending_upload();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->expected_version, version);

    cloud.on_reply(nullptr);
    ASSERT_TRUE(block_on(co->sync(false)));
    auto sent = cloud.fake.requests_to(kSnapshotPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Json::parse(sent[0].body), Json::parse(sent[1].body)) << "the same request, sent again";
    EXPECT_FALSE(co->pending_upload());
    ++version;
    EXPECT_EQ(cloud.account(kAccount).version, version);
    EXPECT_EQ(co->status().version, version);
    EXPECT_EQ(co->status().phase, "synced");
    cloud.fake.clear_requests();
  }
  EXPECT_EQ(cloud.account(kAccount).publications, 2) << "each publication applied once";
}

// --- The close's walk over the targets ---

OJson target(const std::string& id, const std::string& type, const std::string& url = "https://a.test/") {
  return {{"targetId", id}, {"type", type}, {"url", url}};
}

struct Quiesce : ::testing::Test {
  FakeBrowser browser;
  SyncEnv env{testsupport::run_time(), std::make_shared<ManualWallClock>(0)};
  Status run() { return block_on(quiesce(env, browser.instance())); }
  std::size_t looks() const { return browser.count("Target.getTargets"); }
};

TEST_F(Quiesce, BrowserAndChromeUiTargetsAreLeftAloneAndSettleAtOnce) {
  browser.script_targets({OJson::array({target("B", "browser", ""), target("U", "browser_ui", "chrome://newtab/")})});
  ASSERT_TRUE(run());
  EXPECT_EQ(looks(), 2u) << "the first listing and one re-listing";
  EXPECT_EQ(browser.count("Page.setWebLifecycleState"), 0u);
  EXPECT_EQ(browser.count("Target.closeTarget"), 0u);
}

TEST_F(Quiesce, PagesAreFrozenOfflineAndWorkersClosedInOrder) {
  const auto all = OJson::array({target("P1", "page"), target("W2", "service_worker"), target("F1", "iframe"),
                                 target("W1", "worker"), target("S1", "shared_worker")});
  const auto left = OJson::array({target("P1", "page"), target("F1", "iframe")});
  browser.script_targets({all, all, all, left});  // the worker goes on the third re-listing
  ASSERT_TRUE(run());
  EXPECT_EQ(looks(), 4u);
  std::vector<std::string> closed, sequence;
  for (const auto& [method, params] : browser.calls()) {
    if (method == "Target.closeTarget") closed.push_back(params["targetId"]);
    if (method.starts_with("Network.") || method.starts_with("Page.")) sequence.push_back(method);
    if (method == "Network.emulateNetworkConditions") {
      EXPECT_EQ(params, (OJson{{"downloadThroughput", 0}, {"latency", 0}, {"offline", true}, {"uploadThroughput", 0}}));
    }
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"S1", "W1", "W2"})) << "ascending ids";
  EXPECT_EQ(sequence, (std::vector<std::string>{"Network.enable", "Network.emulateNetworkConditions",
                                                "Page.setWebLifecycleState", "Network.enable",
                                                "Network.emulateNetworkConditions", "Page.setWebLifecycleState"}));
  std::vector<std::string> pages;
  for (const auto& t : browser.peer.upgrade_targets()) {
    if (t.starts_with("/devtools/page/")) pages.push_back(t);
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"/devtools/page/P1", "/devtools/page/F1"}));
}

TEST_F(Quiesce, EachRefusalHasItsText) {
  struct Case {
    std::string name;
    std::vector<OJson> listings;
    bool close_success;
    std::string text;
    std::size_t closes;
  };
  const auto w = target("W1", "service_worker");
  const std::vector<Case> cases = {
      {"a worker still there after ten looks", {OJson::array({w})}, true, "后台浏览器任务仍在运行，已停止移交", 1},
      {"a page opened during the close",
       {OJson::array({w}), OJson::array({w, target("P9", "page")})},
       true,
       "关闭期间新建了浏览器任务，已停止移交",
       1},
      {"a page gone during the close",
       {OJson::array({target("P1", "page"), target("P2", "page")}), OJson::array({target("P1", "page")})},
       true,
       "后台浏览器任务仍在运行，已停止移交",
       0},
      {"an unknown type before the worker",
       {OJson::array({target("P1", "page"), target("X1", "other"), w})},
       true,
       "存在无法冻结的浏览器任务(other)，已停止移交",
       0},
      {"a browser_ui elsewhere", {OJson::array({target("U1", "browser_ui", "https://a.test/")})}, true,
       "存在无法冻结的浏览器任务(browser_ui)，已停止移交", 0},
      {"no type", {OJson::array({{{"targetId", "Q"}}})}, true, "存在无法冻结的浏览器任务()，已停止移交", 0},
      {"an id with other characters", {OJson::array({target("P/1", "page")})}, true, "页面标识无效", 0},
      {"a worker that would not stop", {OJson::array({w})}, false, "后台浏览器任务未停止，已停止移交", 1},
  };
  for (const auto& c : cases) {
    FakeBrowser fresh;
    fresh.script_targets(c.listings);
    fresh.close_answers(c.close_success);
    auto done = block_on(quiesce(env, fresh.instance()));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.text) << c.name;
    EXPECT_EQ(fresh.count("Target.closeTarget"), c.closes) << c.name;
    if (c.name == "an unknown type before the worker") {
      EXPECT_EQ(fresh.count("Page.setWebLifecycleState"), 1u) << "the page listed before it was frozen";
    }
    if (c.name == "a worker still there after ten looks") {
      EXPECT_EQ(fresh.count("Target.getTargets"), 11u);
    }
  }
}

}  // namespace
}  // namespace vorlix::sync_engine
