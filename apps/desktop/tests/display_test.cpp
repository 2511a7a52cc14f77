// The desktop program on a real (virtual) display: its window comes up fitted to the
// monitor, its page calls commands and hears events, and a second launch with an SSO
// link reaches the running program.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "app_assets.h"
#include "context.h"
#include "startup.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/xvfb.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

// Each report is awaited before the next step, so they arrive in the order written. A call
// expected to be rejected files its error under the same kind as a result would have. "ready" must
// stay last: the test starts the second launch on it, and the listener has to be registered by
// then to hear the event.
constexpr char kPage[] = R"(<!doctype html><html><body><script>
const ipc = window.__VORLIX_IPC__;
const report = (kind, value) => ipc.invoke('test_report', {kind, value});
(async () => {
  await report('greet', await ipc.invoke('greet', {name: 'Ada'}));
  try { await report('kill', await ipc.invoke('kill_browser', {pid: 1.5})); } catch (e) { await report('kill', e); }
  try { await report('nope', await ipc.invoke('nope', {})); } catch (e) { await report('nope', e); }
  ipc.listen('sso-result', async (ev) => {
    await report('sso-event', ev.payload);
    await report('taken', await ipc.invoke('take_pending_sso_results'));
  });
  await report('ready', null);
})();
</script></body></html>)";

// Values the page reported, by kind; a repeated kind replaces the earlier value. The text for a
// missing kind makes a failed comparison say that the report never came, which a stored null would
// not.
class Reports {
 public:
  void add(const std::string& kind, json::Json value) {
    std::lock_guard g(m_);
    values_[kind] = std::move(value);
  }
  json::Json get(const std::string& kind) {
    std::lock_guard g(m_);
    auto it = values_.find(kind);
    return it == values_.end() ? json::Json("<no report>") : it->second;
  }

 private:
  std::mutex m_;
  std::map<std::string, json::Json> values_;
};

// The run is a chain: the page reports "ready", a second process starts with a link, the page
// hears the event, takes the pending result and reports "taken", and that ends the app. A break
// anywhere leaves the exit to the 60-second timer.
TEST(DesktopDisplay, StartsFittedAnswersCommandsAndTakesASecondLaunch) {
  const auto display = testsupport::process_display("1024x768x24");
  ASSERT_TRUE(display) << display.error();
  testsupport::TempHome home;

  Reports reports;
  // -1 means the second launch never finished, -2 that running it gave no result; neither can pass
  // for the expected 0.
  std::atomic<int> second_launch_exit{-1};
  // Written by tasks on the main thread and read after the run has ended. They keep the last size
  // and position seen, so a window that never settles fails with its real numbers.
  std::optional<shell::PhysicalSize> fitted_size;
  std::optional<shell::PhysicalPosition> fitted_position;
  std::vector<std::thread> helpers;
  // Shared with the helper threads: once `finished` is set they stop waiting and leave the app
  // alone.
  struct {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
  } net;

  shell::Builder builder;
  StartupServices services;
  runtime::Pools pools({.io = 2, .blocking = 2});
  auto life = configure(builder, services, CommandServices{}, pools.executors());
  auto dispatcher = life->dispatcher;

  builder.setup([&](shell::App& app) -> Status {
    // The program's own setup goes first; when it fails, its error is returned before a helper
    // thread exists.
    if (auto done = setup(app, services, *life); !done) return done;
    // The fit lands through the X server's configure events: wait for it to show.
    helpers.emplace_back([&app, &fitted_size, &fitted_position, &net] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Shared ownership, because a posted task can still be queued when this thread has left its
      // loop.
      auto settled = std::make_shared<std::atomic<bool>>(false);
      while (!*settled && std::chrono::steady_clock::now() < deadline) {
        {
          // The app is gone once the run has finished; post nothing to it then.
          std::unique_lock lock(net.m);
          // The wait is both the 50 ms pause between looks and the stop signal: it returns true as
          // soon as the run is over.
          if (net.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return net.finished; })) return;
        }
        app.post_to_main([&app, settled, &fitted_size, &fitted_position] {
          auto main = app.get_window("main");
          // Once settled, tasks still in the queue must not overwrite the values that matched.
          if (!main || *settled) return;
          auto size = main->inner_size();
          auto position = main->outer_position();
          if (!size || !position) return;
          fitted_size = *size;
          fitted_position = *position;
          *settled = *size == shell::PhysicalSize{921, 691} && *position == shell::PhysicalPosition{51, 38};
        });
      }
    });
    // A safety net: a run that goes wrong ends instead of hanging.
    helpers.emplace_back([&app, &net] {
      std::unique_lock lock(net.m);
      // False here means the time ran out. Exit code 99 then fails the check for 0 after the run.
      if (!net.cv.wait_for(lock, std::chrono::seconds(60), [&] { return net.finished; })) app.exit(99);
    });
    return {};
  });

  builder.invoke_handler([&](shell::App& app, shell::Invoke& call) {
    // Only the test's own command is answered here. The dispatcher's return value is passed on as
    // it is, so a name it declines, such as "nope", is still reported to the page as not found.
    if (call.command != "test_report") return dispatcher->handle(app, call);
    const auto kind = call.payload.value("kind", std::string());
    reports.add(kind, call.payload.contains("value") ? call.payload["value"] : json::Json(nullptr));
    // The page awaits this answer before its next step, so the report is stored first.
    call.responder->resolve(nullptr);
    if (kind == "ready") {
      // A later start of the program, as the desktop starts it for a link.
      helpers.emplace_back([&second_launch_exit] {
        auto done = process::command(VORLIX_SELLER_BIN).arg("vorlix-seller://sso/result?code=7&state=s").output(64 << 20, std::chrono::minutes(10));
        second_launch_exit = done ? done->exit_code : -2;
      });
    } else if (kind == "taken") {
      // The one place that exits with 0, so that code proves the page got through its whole
      // script.
      app.exit(0);
    }
    return true;
  });

  shell::AssetHandler assets = [](const shell::AssetRequest&) {
    return shell::AssetResponse{200, "text/html", kPage, {}};
  };
  // No link is passed here, so an SSO result can only have come from the second launch.
  const int code = builder.run(build_context(assets), {"vorlix-seller"});
  {
    // Set under the mutex, so a helper that has just tested the flag cannot miss the notification
    // that follows.
    std::lock_guard lock(net.m);
    net.finished = true;
  }
  net.cv.notify_all();
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  for (auto& t : helpers) t.join();

  ASSERT_EQ(code, 0) << "the page did not finish";
  ASSERT_TRUE(fitted_size.has_value());
  // Fractions are dropped: 1024 × 9/10 = 921.6 gives 921 and 768 × 9/10 = 691.2 gives 691. The
  // margins (1024 − 921) / 2 = 51.5 and (768 − 691) / 2 = 38.5 give 51 and 38.
  EXPECT_EQ(*fitted_size, (shell::PhysicalSize{921, 691})) << "9/10 of a 1024 × 768 work area";
  EXPECT_EQ(*fitted_position, (shell::PhysicalPosition{51, 38})) << "centred";

  EXPECT_EQ(reports.get("greet"), "Hello, Ada! Welcome to Vorlix.");
  EXPECT_EQ(reports.get("kill"),
            json::Json({{"code", "INVALID_ARGUMENT"},
                        {"message", "invalid args `pid` for command `kill_browser`: invalid type: floating point `1.5`, expected u32"}}));
  EXPECT_EQ(reports.get("nope"), "Command nope not found");
  EXPECT_EQ(second_launch_exit.load(), 0);
  EXPECT_EQ(reports.get("sso-event"), "code=7&state=s");
  // Sending the event does not use up the result: it stays pending until the page takes it.
  EXPECT_EQ(reports.get("taken"), json::Json::array({"code=7&state=s"}));
}


}  // namespace
}  // namespace vorlix::desktop

namespace vorlix::desktop {
namespace {

// The real front end, packed into the program, boots in the window: its bundle runs
// and asks the native core for the launch arguments and the stored session.
TEST(DesktopDisplay, WindowBootsTheEmbeddedFrontEnd) {
  const auto display = testsupport::process_display("1024x768x24");
  ASSERT_TRUE(display) << display.error();
  testsupport::TempHome home;

  shell::Builder builder;
  StartupServices services;
  runtime::Pools pools({.io = 2, .blocking = 2});
  auto life = configure(builder, services, CommandServices{}, pools.executors());
  auto dispatcher = life->dispatcher;
  std::set<std::string> seen;
  std::thread net;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;

  builder.setup([&](shell::App& app) -> Status {
    if (auto done = setup(app, services, *life); !done) return done;
    net = std::thread([&app, &m, &cv, &finished] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) app.exit(99);
    });
    return {};
  });
  builder.invoke_handler([&](shell::App& app, shell::Invoke& call) {
    seen.insert(call.command);
    // The two commands may come in either order, with others between them. The call that completes
    // the pair is still dispatched below.
    if (seen.contains("get_launch_args") && seen.contains("read_session_credential")) app.exit(0);
    return dispatcher->handle(app, call);
  });

  const int code = builder.run(
      build_context(embedded_frontend_assets(std::string(cloud_client::kDefaultProductionApiBase))), {"vorlix-seller"});
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  // When setup fails early the thread was never started, and joining it would throw.
  if (net.joinable()) net.join();
  EXPECT_EQ(code, 0) << "the front end never asked for its start-up state";
}

}  // namespace
}  // namespace vorlix::desktop
