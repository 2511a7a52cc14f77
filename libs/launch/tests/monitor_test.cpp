// The browser monitor in virtual time: each 2 s tick moves a test clock, so the 30 s
// cadence and the 90/45/0 s confirmation windows run in milliseconds. The children are
// real short-lived processes; the cloud is scripted through the monitor's hooks.

#include "vorlix/launch/monitor.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = json::Json;
using access_policy::AccountStatePolicy;

// The payload carries a subject, an organization and an expiry one hour ahead in Unix seconds, so
// the token stays unexpired however far virtual time runs. For "u1" the exit tests later expect
// the owner "u1:org", which is made of these two values.
std::string token_for(const std::string& sub) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  Json payload{{"sub", sub}, {"organization_id", "org"}, {"exp", exp}};
  return testsupport::unsigned_jwt(payload);
}

// Each sleep moves virtual time by its length; `at_second` runs before the wait ends,
// so a test can act at a given virtual second (kill the child, ...).
class VirtualClock final : public MonitorClock {
 public:
  std::function<void(std::int64_t second)> at_second;

  // Real time enters once, as the start point; after that only sleep() moves the result. Fifteen
  // sleeps of 2 s make it start + 30 s, even if they took 20 ms.
  std::chrono::steady_clock::time_point now() override { return start_ + std::chrono::milliseconds(ms_.load()); }
  // Whole seconds, rounded down: 1999 ms gives 1.
  std::int64_t seconds() const { return ms_.load() / 1000; }
  // Once frozen, time stands still: the monitor keeps polling its child, but no window
  // or cadence can move on while a busy machine takes its time to deliver the exit.
  std::atomic<bool> frozen{false};

  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    // The time is added before the callback runs, so the callback sees the second at which this
    // wait ends: the first 2 s tick reports 2, not 0. A frozen clock skips both, so the callback
    // is not called again either.
    if (!frozen.load()) {
      ms_ += d.count();
      if (at_second) at_second(seconds());
    }
    // Lets the child's state change catch up without a busy loop.
    std::this_thread::sleep_for(1ms);
    // Posting to the coroutine's own executor makes this a real suspension, so other work queued
    // there, such as a stop request, gets its turn between ticks.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> ms_{0};
};

struct Event {
  std::int64_t second;
  std::string reason;
};

// What the scripted cloud answered and what the monitor recorded.
struct Script {
  // Held by the hooks while they call the scripted functions below. It is not recursive, so a
  // scripted function must not call reasons() or first(), which lock it too.
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::int64_t> heartbeats;  // virtual seconds of session heartbeats
  // The index passed in is zero-based, because the hooks hand over the counter before raising it:
  // call 0 is the first check.
  std::function<Result<int>(int call)> session = [](int) -> Result<int> { return 200; };
  std::function<account_claim::SyncResult<Json>(int call)> runtime = [](int) -> account_claim::SyncResult<Json> {
    return Json::object();
  };
  std::function<access_policy::PolicyResult<AccountStatePolicy>(int call)> policy =
      [](int) -> access_policy::PolicyResult<AccountStatePolicy> {
    return AccountStatePolicy{};
  };
  std::function<Status(const AccountStatePolicy&)> reconcile = [](const AccountStatePolicy&) { return Status{}; };
  int session_calls = 0, runtime_calls = 0, policy_calls = 0, reconcile_calls = 0;
  std::vector<std::string> confirmed;  // owner|session|base|token-present
  int archives = 0;

  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.reason);
    return out;
  }
  // Gives the virtual second of the earliest event whose reason is exactly this text, or nullopt
  // if there was none. An exit event has the status text appended, so the bare
  // kReasonProcessExited does not find it.
  std::optional<std::int64_t> first(std::string_view reason) {
    std::lock_guard lock(mutex);
    for (const auto& e : events) {
      if (e.reason == reason) return e.second;
    }
    return std::nullopt;
  }
};

// Owns what a monitor under test works with. Members are built in this order, so the temporary
// home exists before the coordinator is begun in the constructor body. The hooks keep a plain
// pointer to `table`, so the fixture must outlive a monitor made from it; run() sees to that by
// blocking until the monitor has ended.
struct Fixture {
  testsupport::TempHome home;
  runtime::RunTime rt = testsupport::run_time();
  sync_engine::Registry registry;
  OwnedChildren table;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<sync_engine::Coordinator> coordinator;

  Fixture() {
    coordinator = registry.begin(cookie_sync::SyncEnv{rt}, "shop1", "p1", std::nullopt, token_for("u1"), false);
  }

  // Wires a child to the scripted cloud and the virtual clock. The child is registered in the
  // table here, not in run(), so a test can replace the entry or ask for a stop before the monitor
  // has started.
  BrowserMonitor monitor(process::Child child) {
    BrowserMonitor m;
    m.account_id = "shop1";
    // The pid has to be read before the child is moved into the monitor below.
    m.pid = static_cast<std::uint32_t>(child.pid());
    m.stop_receiver = table.insert("shop1", m.pid);
    m.child.emplace(std::move(child));
    m.coordinator = coordinator;
    m.session_id = "sess-1";
    m.cloud = cloud_client::Endpoint("https://cloud.test/api/v1");
    m.api_token = "api-token";
    m.profile_id = "p1";
    m.clock = clock;
    // The hooks capture these shared pointers by value, so script and clock stay alive as long as
    // a hook does.
    auto s = script;
    auto vc = clock;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // hooks must stay alive until the awaitable has finished. There is no co_await under the lock,
    // so it is never held across a suspension.
    m.hooks.session_heartbeat = [s, vc](cloud_client::Endpoint, std::string, std::string) -> asio::awaitable<Result<int>> {
      std::lock_guard lock(s->mutex);
      // Noted before the answer is produced, so failed checks are listed as well as good ones.
      s->heartbeats.push_back(vc->seconds());
      co_return s->session(s->session_calls++);
    };
    m.hooks.runtime_heartbeat = [s](asio::any_io_executor, account_claim::AccountRuntime,
                                    std::string) -> asio::awaitable<account_claim::SyncResult<Json>> {
      std::lock_guard lock(s->mutex);
      co_return s->runtime(s->runtime_calls++);
    };
    m.hooks.fetch_policy = [s](cloud_client::Endpoint, std::string,
                               std::string) -> asio::awaitable<access_policy::PolicyResult<AccountStatePolicy>> {
      std::lock_guard lock(s->mutex);
      co_return s->policy(s->policy_calls++);
    };
    m.hooks.page_ws = [](asio::any_io_executor,
                         std::optional<cdp::BrowserInstance>) -> asio::awaitable<Result<std::string>> {
      co_return std::string("ws://127.0.0.1:1/devtools/page/A");
    };
    m.hooks.reconcile = [s](asio::any_io_executor, std::string, AccountStatePolicy p) -> asio::awaitable<Status> {
      std::lock_guard lock(s->mutex);
      ++s->reconcile_calls;
      co_return s->reconcile(p);
    };
    m.hooks.extension_archive = [s](asio::any_io_executor, cloud_client::Endpoint, std::string, std::string,
                                    std::filesystem::path, ExtensionSyncConfig) -> asio::awaitable<Status> {
      std::lock_guard lock(s->mutex);
      ++s->archives;
      co_return Status{};
    };
    // Events are stamped with virtual seconds, which is what lets tests compare first() with exact
    // numbers.
    m.hooks.record_event = [s, vc](std::string_view, std::uint32_t, std::string_view reason) {
      std::lock_guard lock(s->mutex);
      s->events.push_back({vc->seconds(), std::string(reason)});
    };
    // Joins the arguments into one string for comparison. The token is reduced to present or
    // absent, so the expected text does not depend on its value.
    m.hooks.confirm_exit = [s](std::string_view owner, std::string_view session, const cloud_client::Endpoint& cloud,
                               std::optional<std::string_view> token) -> Status {
      std::lock_guard lock(s->mutex);
      s->confirmed.push_back(std::string(owner) + "|" + std::string(session) + "|" + cloud.base() + "|" +
                             (token ? "token" : "none"));
      return {};
    };
    m.hooks.cancel_login_assist = [](std::string_view) {};
    m.hooks.children = &table;
    m.hooks.archive_delay = 0ms;
    return m;
  }

  // Returns once the monitor coroutine has completed. The tests then read counters and lists
  // without the lock, so they must not do so while a run is still in progress.
  void run(BrowserMonitor m) { testsupport::block_on(monitor_browser(std::move(m), rt)); }
};

// The first argument is the program and the rest are its arguments. A failed start throws, because
// gtest's ASSERT macros cannot be used in a function that returns a value; the exception fails the
// test.
process::Child spawn(std::vector<std::string> args) {
  auto child = process::command(args.front()).args({args.begin() + 1, args.end()}).spawn();
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

// A long-running child the test kills at virtual second `at`.
process::Child sleeper(VirtualClock& clock, std::int64_t at) {
  auto child = spawn({"sleep", "300"});
  const auto pid = child.pid();
  // The pid is copied because the child itself moves into the monitor. The test is >= since time
  // moves in 2 s steps and could jump over an odd `at`. With at = 32 the ticks 30 and 32 pass
  // normally, then the signal goes out and time stays at 32.
  clock.at_second = [&clock, pid, at](std::int64_t s) {
    if (s >= at) {
      ::kill(pid, SIGKILL);
      // Freezing also keeps this callback from running again, so the signal is sent once and
      // cannot hit the pid after it has been reaped.
      clock.frozen = true;
    }
  };
  return child;
}

TEST(MonitorWindow, ConfirmationTimeoutAtTheWindowsFirstTick) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> lease;
    std::int64_t revoked_at;
  };
  // Ticks fall on even seconds, so a window is noticed at the first even second at or past its
  // length: 45 is still open at 44 and over at 46, and 0 is over at tick 2. A lease of 600 still
  // ends at 90.
  const Case cases[] = {
      {"no lease: 90 s", std::nullopt, 90},
      {"lease 45 s: first tick at or past 45", 45, 46},
      {"lease 0: the first tick already", 0, 2},
      {"a long lease is capped at 90 s", 600, 90},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.script->session = [](int) -> Result<int> { return 500; };  // never confirms
    // The child lives until 120 s, beyond the longest window. The ticks from 92 to 120 would show
    // a second timeout event, which the counts of exactly 1 below rule out.
    auto m = f.monitor(sleeper(*f.clock, 120));
    m.lease_seconds = c.lease;
    f.run(std::move(m));
    EXPECT_EQ(f.script->first(kReasonConfirmationTimeout), c.revoked_at) << c.name;
    EXPECT_TRUE(f.coordinator->is_revoked()) << c.name;
    EXPECT_EQ(f.coordinator->status().error, kConfirmationTimeoutRevoke) << c.name;
    auto reasons = f.script->reasons();
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), kReasonConfirmationTimeout), 1) << c.name;
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), kReasonRevokedRetained), 1) << c.name;
  }
}

TEST(MonitorWindow, CadenceAndConfirmationRestart) {
  // Cloud checks come every 30 whole seconds from the start; a confirmation at 30 s
  // followed by two failed checks (60, 90) leaves the account alone until 120 s.
  Fixture f;
  // Call 0 is the check at 30 s and succeeds; the later ones fail. The window then ends at 30 + 90
  // = 120 s, where without the confirmation it would have ended at 90 s.
  f.script->session = [](int call) -> Result<int> { return call == 0 ? 200 : 500; };
  f.run(f.monitor(sleeper(*f.clock, 130)));
  {
    // The inner block releases the lock before first() is called below; that function takes the
    // same mutex and would deadlock otherwise.
    std::lock_guard lock(f.script->mutex);
    ASSERT_GE(f.script->heartbeats.size(), 3u);
    EXPECT_EQ(f.script->heartbeats[0], 30);
    EXPECT_EQ(f.script->heartbeats[1], 60);
    EXPECT_EQ(f.script->heartbeats[2], 90);
    // Once revoked, no further cloud check.
    EXPECT_EQ(f.script->heartbeats.back(), 120);
  }
  EXPECT_EQ(f.script->first(kReasonConfirmationTimeout), 120);
}

TEST(MonitorCloudCheck, SessionAndRuntimeAnswers) {
  struct Case {
    const char* name;
    Result<int> session;
    account_claim::SyncResult<Json> runtime;
    std::vector<std::string> reasons;  // before process_exited
    std::optional<std::string> revoke;
    int policy_calls;
  };
  const Case cases[] = {
      {"403 revokes", 403, Json::object(), {kReasonSession403, kReasonRevokedRetained}, kSession403Revoke, 0},
      {"404 neither revokes nor confirms", 404, Json::object(), {}, std::nullopt, 0},
      {"500 neither revokes nor confirms", 500, Json::object(), {}, std::nullopt, 0},
      {"no response ends the check", fail("Couldn't connect"), Json::object(), {}, std::nullopt, 0},
      {"runtime network trouble is tolerated, policy skipped", 200,
       account_claim::sync_fail(account_claim::SyncErrc::network, "账号同步暂时不可用"), {}, std::nullopt, 0},
      {"runtime refusal revokes with its text", 200,
       account_claim::sync_fail(account_claim::SyncErrc::claim_lost, "运行会话已变化，已停止同步"),
       {kReasonRuntimeLeaseRejected, kReasonRevokedRetained}, "运行会话已变化，已停止同步", 0},
      {"2xx and a lease: the policy check runs", 204, Json::object(), {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The answer is copied into the closure, so the hook does not refer back to the table of
    // cases.
    f.script->session = [r = c.session](int) { return r; };
    f.script->runtime = [r = c.runtime](int) { return r; };
    // Death at 32 s leaves room for exactly one cloud check, at 30 s, and is well before the 90 s
    // window, so the events come from that single check.
    f.run(f.monitor(sleeper(*f.clock, 32)));
    auto reasons = f.script->reasons();
    // Stops the whole test, since back() and pop_back() on an empty vector are undefined.
    ASSERT_FALSE(reasons.empty()) << c.name;
    EXPECT_EQ(reasons.back(), "process_exited: signal: 9 (SIGKILL)") << c.name;
    reasons.pop_back();
    EXPECT_EQ(reasons, c.reasons) << c.name;
    EXPECT_EQ(f.coordinator->is_revoked(), c.revoke.has_value()) << c.name;
    if (c.revoke) {
      EXPECT_EQ(f.coordinator->status().error, *c.revoke) << c.name;
    }
    EXPECT_EQ(f.script->policy_calls, c.policy_calls) << c.name;
  }
}

// Builds the failed outcome of a policy fetch. Status 0 means there was no HTTP status to report,
// and the cloud part then stays at its default.
access_policy::PolicyResult<AccountStatePolicy> policy_error(access_policy::StatePolicyError::Kind kind, int status = 0) {
  access_policy::StatePolicyError error{kind};
  error.cloud = status != 0 ? cloud_client::status_error(status, "") : cloud_client::CloudError{};
  return std::unexpected(error);
}

TEST(MonitorCloudCheck, PolicyOutcomes) {
  using Kind = access_policy::StatePolicyError::Kind;
  // The two policies hold the same names in different order. The monitor treats them as different,
  // so the second one leads to a reconcile call.
  const AccountStatePolicy start{true, {"a.com", "b.com"}, {}};
  const AccountStatePolicy reordered{true, {"b.com", "a.com"}, {}};
  struct Case {
    const char* name;
    access_policy::PolicyResult<AccountStatePolicy> fetched;
    Status reconciled;
    std::vector<std::string> reasons;
    int reconcile_calls;
    // True if the policy step itself revokes. The rows for 403 and for an unreadable reply say
    // false although their window still runs out later.
    bool revoked;
    std::optional<std::string> error;
    bool confirmed;  // the clock restarted: no timeout at 90 s
  };
  // The expected timeout follows from the kind of failure. After 503, 429 or no response the check
  // at 30 s still restarts the clock; after 403 or an unreadable reply it does not, so the window
  // from the start ends at 90 s.
  const Case cases[] = {
      {"same policy confirms", start, Status{}, {}, 0, false, std::nullopt, true},
      {"same names in another order are applied again", reordered, Status{}, {}, 1, false, std::nullopt, true},
      {"applying fails: revoke with its text", reordered, fail("浏览器未执行本机 Passkey 限制，已拒绝启动"),
       {kReasonPolicyReconcileFailed, kReasonRevokedRetained}, 1, true, "浏览器未执行本机 Passkey 限制，已拒绝启动",
       false},
      {"5xx: temporary, clock restarted", policy_error(Kind::refused, 503), Status{},
       {"state_policy_fetch_failed: 账号状态授权被拒绝 (503 Service Unavailable)"}, 0, false, kPolicyRetrying, true},
      {"429: temporary", policy_error(Kind::refused, 429), Status{},
       {"state_policy_fetch_failed: 账号状态授权被拒绝 (429 Too Many Requests)"}, 0, false, kPolicyRetrying, true},
      {"no response: temporary", policy_error(Kind::unreachable), Status{},
       {"state_policy_fetch_failed: 无法获取账号状态授权，请联网重试"}, 0, false, kPolicyRetrying, true},
      {"403 refusal only recorded", policy_error(Kind::refused, 403), Status{},
       {"state_policy_fetch_failed: 账号状态授权被拒绝 (403 Forbidden)"}, 0, false, std::nullopt, false},
      {"unreadable reply only recorded", policy_error(Kind::invalid_reply), Status{},
       {"state_policy_fetch_failed: 账号状态授权响应无效"}, 0, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // One good check at 30 s, then nothing answers: the window decides whether 30 s counted.
    f.script->session = [](int call) -> Result<int> { return call == 0 ? 200 : 500; };
    f.script->policy = [r = c.fetched](int) { return r; };
    f.script->reconcile = [r = c.reconciled](const AccountStatePolicy&) { return r; };
    // The kill at 100 s lies between the two possible ends of the window: 90 s if the check at 30
    // s did not count, 120 s if it did. A timeout event therefore appears only in the first case.
    auto m = f.monitor(sleeper(*f.clock, 100));
    // The policy taken as already in force, against which the fetched one is compared.
    m.policy = start;
    f.run(std::move(m));
    auto reasons = f.script->reasons();
    // Exit and timeout come from the schedule, not from the policy answer, and are checked
    // elsewhere. The retained event can follow a timeout as well as a policy revoke, so it is
    // taken out of both lists.
    std::erase_if(reasons, [](const std::string& r) {
      return r.starts_with(kReasonProcessExited) || r == kReasonConfirmationTimeout ||
             (r == kReasonRevokedRetained);
    });
    std::vector<std::string> expected = c.reasons;
    std::erase(expected, std::string(kReasonRevokedRetained));
    EXPECT_EQ(reasons, expected) << c.name;
    EXPECT_EQ(f.script->reconcile_calls, c.reconcile_calls) << c.name;
    if (c.revoked) {
      EXPECT_EQ(f.coordinator->status().error, c.error) << c.name;
    } else if (c.error) {
      EXPECT_EQ(f.coordinator->status().error, c.error) << c.name;
      // A temporary failure leaves its message on a coordinator that is not revoked, marked as
      // retryable. The failed session checks at 60 and 90 s do not clear it.
      EXPECT_TRUE(f.coordinator->status().retryable) << c.name;
    }
    EXPECT_EQ(f.script->first(kReasonConfirmationTimeout).has_value(), !c.confirmed && !c.revoked) << c.name;
  }
}

TEST(MonitorExit, StatusTextsOfRealChildren) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  // In the last two rows the shell signals itself, as $$ is its own pid. The wait status then
  // holds a signal, not an exit code such as 137.
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, "exit status: 0"},
      {{"sh", "-c", "exit 3"}, "exit status: 3"},
      {{"sh", "-c", "kill -9 $$"}, "signal: 9 (SIGKILL)"},
      {{"sh", "-c", "kill -15 $$"}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.run(f.monitor(spawn(c.argv)));
    // Nothing freezes the clock here, so the number of ticks before the exit is not fixed; the
    // test relies on the last event alone.
    auto reasons = f.script->reasons();
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.back(), std::string(kReasonProcessExited) + c.text);
  }
}

// Returns void because ASSERT_TRUE needs it. A failed write ends this helper, not the test that
// called it.
void put_entry(const std::string& account, std::uint32_t pid, const std::string& session) {
  browser_registry::LaunchedBrowser b;
  b.account_id = account;
  b.session_id = session;
  b.pid = pid;
  b.cdp_port = 9222;
  b.launched_by = "desktop";
  ASSERT_TRUE(browser_registry::upsert_shared_state(b));
}

TEST(MonitorExit, HandlingLeavesARelaunchAlone) {
  // Own entries go; entries a newer launch of the account put in place stay.
  struct Case {
    const char* name;
    bool relaunched;
  };
  for (const auto& c : {Case{"own entries removed", false}, Case{"relaunch kept", true}}) {
    Fixture f;
    testsupport::TempDir temp;
    std::filesystem::create_directories(temp / "profile");
    auto m = f.monitor(spawn({"sh", "-c", "exit 0"}));
    const auto pid = m.pid;
    m.temporary_dir = temp / "profile";
    m.extension_sync = ExtensionSyncConfig{"cas", "u1", {}};
    put_entry("shop1", pid, "sess-1");
    // Stands in for a newer launch: pid + 1 is just a different number, not a process started
    // here. Both the table and the shared state get the new entry before the old monitor runs, so
    // its cleanup meets entries that are not its own.
    if (c.relaunched) {
      f.table.insert("shop1", pid + 1);
      put_entry("shop1", pid + 1, "sess-2");
    }
    f.run(std::move(m));
    EXPECT_EQ(f.table.pid_of("shop1"), c.relaunched ? std::optional<std::uint32_t>(pid + 1) : std::nullopt) << c.name;
    auto entry = browser_registry::get_browser_state("shop1");
    EXPECT_EQ(entry.has_value(), c.relaunched) << c.name;
    EXPECT_TRUE(f.coordinator->is_closed()) << c.name;
    // The ended session is reported in both cases, and under its own id: after the relaunch it is
    // still sess-1, not sess-2. The profile directory below also belongs to the old launch and
    // goes either way.
    EXPECT_EQ(f.script->confirmed, std::vector<std::string>{"u1:org|sess-1|https://cloud.test/api/v1|token"}) << c.name;
    EXPECT_EQ(f.script->archives, 1) << c.name;
    EXPECT_FALSE(std::filesystem::exists(temp / "profile")) << c.name;
  }
}

TEST(MonitorExit, UnreadableStatusStillReleasesTheBrowser) {
  Fixture f;
  auto child = spawn({"true"});
  int status = 0;
  // A process can be waited for once. After this the monitor's own wait can no longer obtain the
  // exit status, which is the failure this test needs.
  ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());  // reaped behind the monitor's back
  auto m = f.monitor(std::move(child));
  put_entry("shop1", m.pid, "sess-1");
  f.run(std::move(m));
  EXPECT_FALSE(f.table.pid_of("shop1"));
  EXPECT_FALSE(browser_registry::get_browser_state("shop1"));
  EXPECT_TRUE(f.coordinator->is_closed());
  // The session's end is still reported: the cloud must not keep it open for good.
  EXPECT_EQ(f.script->confirmed, std::vector<std::string>{"u1:org|sess-1|https://cloud.test/api/v1|token"});
}

TEST(MonitorStop, StopRequestKillsAndReaps) {
  Fixture f;
  auto m = f.monitor(spawn({"sleep", "300"}));
  // Copied now, because the watcher thread moves the monitor away and `m` must not be touched
  // after that.
  auto pid = m.pid;
  put_entry("shop1", pid, "sess-1");
  std::thread watcher([&] { f.run(std::move(m)); });
  // The table entry was made by f.monitor(), so the request can be queued even if the watcher
  // thread has not started the monitor yet.
  auto stopped = testsupport::block_on(close_owned_child(f.table, "shop1", 30s));
  // Joined before the first assertion: the script is read without races afterwards, and a failed
  // ASSERT cannot leave a joinable thread behind, which would terminate the program.
  watcher.join();
  EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message);
  auto reasons = f.script->reasons();
  ASSERT_FALSE(reasons.empty());
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), kReasonExplicitClose), reasons.end());
  EXPECT_EQ(reasons.back(), "process_exited: signal: 9 (SIGKILL)");
  // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for would
  // still exist as a zombie, so a failure here shows the reaping too.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the child is gone and reaped";
  EXPECT_FALSE(f.table.pid_of("shop1"));
  // The monitor has ended: a later request finds no entry.
  EXPECT_EQ(testsupport::block_on(close_owned_child(f.table, "shop1", 1s)).error().message, kNoOwnedChild);
}

}  // namespace
}  // namespace vorlix::launch
