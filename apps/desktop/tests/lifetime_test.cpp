// The program's lifetimes on a real (virtual) display: a page call that waits on the
// session lock never freezes the window, and quitting while background work is under
// way neither hangs nor touches the App after it is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "dispatcher.h"
#include "startup.h"
#include "vorlix/session/ipc.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/peer_process.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/xvfb.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;

// Things a test waits for, each set once.
class Signals {
 public:
  void set(const std::string& what) {
    std::lock_guard g(m_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  bool wait(const std::string& what, std::chrono::steady_clock::duration limit = 60s) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return std::ranges::find(seen_, what) != seen_.end(); });
  }
  std::vector<std::string> order() {
    std::lock_guard g(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

shell::AssetHandler page(std::string html) {
  return [html = std::move(html)](const shell::AssetRequest&) { return shell::AssetResponse{200, "text/html", html, {}}; };
}

// Another process holds the session lock while the page stores a credential. The
// write waits on the blocking pool; meanwhile the page's timers run and a task command
// and the test's own handler are answered on the main loop. The write answers once the
// lock is free.
constexpr char kLockPage[] = R"(<!doctype html><html><body><script>
const ipc = window.__VORLIX_IPC__;
const report = (kind, value) => ipc.invoke('test_report', {kind, value});
(async () => {
  const written = ipc.invoke('write_session_credential', {accessToken: 'a', refreshToken: 'r', expiresAt: 99,
      orgId: 'o1', scopes: [], updatedBy: 'web'})
    .then(v => report('written', v), e => report('written', 'error: ' + e));
  let ticks = 0;
  const timer = setInterval(() => ticks++, 10);
  const task = await ipc.invoke('open_shop_authorization_cmd', {accountId: 'a1', url: 'nope'}).catch(e => e);
  await report('task', task);
  while (ticks < 5) await new Promise(r => setTimeout(r, 10));
  clearInterval(timer);
  await report('ticks', ticks);
  await written;
})();
</script></body></html>)";

TEST(Lifetime, AWriteWaitingOnTheSessionLockLeavesTheMainLoopServing) {
  const auto display = testsupport::process_display("1024x768x24");
  ASSERT_TRUE(display) << display.error();
  testsupport::TempHome home;
  testsupport::PeerProcess holder(VORLIX_SESSION_PEER, {"hold-until-eof"});
  ASSERT_EQ(holder.error(), "");
  ASSERT_EQ(holder.line(), "held");

  runtime::Pools pools({.io = 2, .blocking = 2});
  shell::Builder builder;
  StartupServices services;
  auto life = configure(builder, services, CommandServices{}, pools.executors());
  Signals reports;
  std::map<std::string, json::Json> values;
  builder.invoke_handler([&](shell::App& app, shell::Invoke& call) {
    if (call.command != "test_report") return life->dispatcher->handle(app, call);
    const auto kind = call.payload.value("kind", std::string());
    values[kind] = call.payload.value("value", json::Json(nullptr));
    call.responder->resolve(nullptr);
    reports.set(kind);
    if (kind == "ticks") holder.close_input();  // the other process lets the lock go
    if (kind == "written") app.exit(0);
    return true;
  });
  std::thread guard;
  builder.setup([&](shell::App& app) -> Status {
    if (auto done = setup(app, services, *life); !done) return done;
    guard = std::thread([weak = app.weak_from_this(), &reports] {
      if (!reports.wait("written", 90s)) {
        if (auto app = weak.lock()) app->exit(99);
      }
    });
    return {};
  });

  const int code = builder.run(build_context(page(kLockPage)), {"vorlix-seller"});
  reports.set("written");  // releases the guard whatever happened
  guard.join();
  ASSERT_EQ(code, 0) << "the page never heard back from its write";
  EXPECT_EQ(values["task"], json::Json({{"code", "REFUSED"}, {"message", "无效的授权地址"}}));
  EXPECT_GE(values["ticks"].get<int>(), 5);
  EXPECT_EQ(values["written"], nullptr) << values["written"];
  const auto order = reports.order();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector(order.begin(), order.begin() + 3), (std::vector<std::string>{"task", "ticks", "written"}))
      << "the write answered before the lock was free, or the loop stalled behind it";
  auto stored = session::ipc::read_session_credential();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->to_json()["userKey"], ":o1");
}

// Quitting while the session watcher is in the middle of reporting a change and a
// command task waits on blocking work: the run ends, the task is answered, and
// nothing touches the App after it is gone (AddressSanitizer watches this).
TEST(Lifetime, QuitDuringASessionReportAndATaskInFlight) {
  const auto display = testsupport::process_display("1024x768x24");
  ASSERT_TRUE(display) << display.error();
  testsupport::TempHome home;

  runtime::Pools pools({.io = 2, .blocking = 2});
  Signals signals;
  std::promise<void> release_task;
  auto task_released = release_task.get_future().share();

  StartupServices services;
  services.session_watch_interval = 20ms;
  services.task_drain_limit = 30s;
  // The watcher's report is still under way when the quit comes: it goes on only
  // after the quit was asked for, then emits to the App.
  services.reconcile_session_runtime = [&signals] {
    signals.set("reporting");
    signals.wait("quit asked", 30s);
  };
  CommandServices commands;
  commands.registry_dispatch = [&signals, task_released](const std::string&, const std::string&, const json::Json&)
      -> std::expected<json::Json, std::string> {
    signals.set("task waiting");
    task_released.wait();
    return json::Json(nullptr);
  };

  shell::Builder builder;
  auto life = configure(builder, services, std::move(commands), pools.executors());
  std::atomic<bool> task_answered_ok{true};
  std::string task_answer;
  std::mutex answer_mutex;
  std::thread driver;
  builder.setup([&](shell::App& app) -> Status {
    if (auto done = setup(app, services, *life); !done) return done;
    const std::string good = "https://sellercentral.amazon.de/apps/authorize/consent?state=" + std::string(43, 'a') +
                             "&application_id=amzn1.sellerapps.app.x";
    shell::Invoke call{"open_shop_authorization_cmd", json::Json{{"accountId", "a1"}, {"url", good}}, false, nullptr,
                       std::make_shared<shell::Responder>([&](bool ok, json::Json value) {
                         std::lock_guard g(answer_mutex);
                         task_answered_ok = ok;
                         task_answer = value.is_string() ? value.get<std::string>() : value.dump();
                         signals.set("task answered");
                       })};
    EXPECT_TRUE(life->dispatcher->handle(app, call));
    driver = std::thread([weak = app.weak_from_this(), &signals] {
      // A new session: the watcher reports an identity change.
      session::ipc::WriteSessionCredential credential{.access_token = "a", .refresh_token = "r", .expires_at = 99,
                                                      .org_id = "o1", .updated_by = "test"};
      if (!session::ipc::write_session_credential(credential)) return;
      const bool both = signals.wait("reporting") && signals.wait("task waiting");
      if (auto app = weak.lock()) app->exit(both ? 0 : 99);
      signals.set("quit asked");
    });
    return {};
  });

  const int code = builder.run(build_context(page("<!doctype html><p>idle</p>")), {"vorlix-seller"});
  signals.set("quit asked");
  driver.join();
  release_task.set_value();  // the abandoned blocking call ends now, long after the App
  EXPECT_EQ(code, 0) << "the report or the task never started";
  std::lock_guard g(answer_mutex);
  EXPECT_FALSE(task_answered_ok.load());
  EXPECT_EQ(json::parse(task_answer).value_or(nullptr), json::Json({{"code", "SHUTTING_DOWN"}, {"message", kShuttingDown}}))
      << task_answer;
}

}  // namespace
}  // namespace vorlix::desktop
