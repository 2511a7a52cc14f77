// Quitting the app while an account browser it launched still runs, on a real (virtual)
// display with Debian's chromium and the claim cloud. The app ends cleanly: its account
// services close while the run time still runs and are destroyed only after it has
// stopped (the sanitizer leg watches for anything touched after it is gone). The browser
// goes on running, as the app closes a browser only through its monitor when asked to:
// its registry entry and its claim stay for the next start, nothing reports its end,
// and the server its extension talked to is gone with the app.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "context.h"
#include "startup.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/json/json.h"
#include "vorlix/paths/paths.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"
#include "vorlix/testsupport/xvfb.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testsupport::Reply;

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The launch's answer, set once from whichever thread the dispatcher answers on.
struct Launched {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::pair<bool, Json>> answer;

  void set(bool ok, Json value) {
    std::lock_guard g(m);
    answer.emplace(ok, std::move(value));
    cv.notify_all();
  }
  bool wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock g(m);
    return cv.wait_for(g, limit, [&] { return answer.has_value(); });
  }
};

TEST(Quit, AnAccountBrowserRunsOnAndTheAppEndsCleanly) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testsupport::Xvfb display("1024x768x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::TempDir bin;
  ::setenv("VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).c_str(), 1);
  ::unsetenv("BROWSER_KIND");
  testsupport::ClaimCloud cloud;
  cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply::json(200, "{}"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/end", Reply::json(200, "{}"));
  cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy",
                Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})"));
  const Json params = {{"accountId", "a1"},    {"profileId", "p-a1"},  {"apiBase", cloud.api()},
                       {"apiToken", testsupport::unsigned_token("u1")}, {"enterpriseId", "e1"}, {"manualLogin", true},
                       {"networkMode", "direct"}};

  Launched launched;
  int code = -1;
  {
    // As `run` orders them: the run time first, stopped only after the services closed,
    // which are destroyed only after it stopped.
    runtime::Pools pools({.io = 2, .blocking = 4});
    std::shared_ptr<AppLife> life;
    std::thread driver;
    {
      shell::Builder builder;
      StartupServices services;
      life = configure(builder, services, CommandServices{}, pools.executors());
      builder.setup([&](shell::App& app) -> Status {
        if (auto done = setup(app, services, *life); !done) return done;
        shell::Invoke call{"launch_browser", Json{{"params", params}}, false, nullptr,
                           std::make_shared<shell::Responder>(
                               [&launched](bool ok, Json value) { launched.set(ok, std::move(value)); })};
        EXPECT_TRUE(life->dispatcher->handle(app, call));
        // The user quits once the browser is up (the tray's quit item asks the same).
        driver = std::thread([weak = app.weak_from_this(), &launched] {
          const bool answered = launched.wait(120s);
          if (auto app = weak.lock()) app->exit(answered ? 0 : 99);
        });
        return {};
      });
      code = builder.run(build_context([](const shell::AssetRequest&) {
                           return shell::AssetResponse{200, "text/html", "<!doctype html><p>idle</p>", {}};
                         }),
                         {"vorlix-seller"});
    }
    driver.join();
    EXPECT_TRUE(life->shut_down(5s, 15s)) << "the shell's shut-down left something running";
    pools.stop();
    life.reset();
  }
  ::unsetenv("VORLIX_BROWSER_PATH");

  ASSERT_EQ(code, 0) << "the launch never answered";
  ASSERT_TRUE(launched.answer);
  ASSERT_TRUE(launched.answer->first) << launched.answer->second.dump();
  const auto& result = launched.answer->second;
  const auto pid = static_cast<pid_t>(result["pid"].get<std::uint32_t>());
  const auto local_port = result["localServerPort"].get<std::uint16_t>();
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  EXPECT_EQ(::kill(pid, 0), 0) << "the account browser did not outlive the app";
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the account browser has ended";
  auto entry = browser_registry::get_browser_state("a1");
  ASSERT_TRUE(entry) << "the registry entry is left for the next start";
  EXPECT_EQ(entry->pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(cloud.account("a1").holder) << "the claim stays with the running browser";
  EXPECT_TRUE(cloud.fake.requests_to("/api/v1/seller/accounts/a1/runtime/end").empty());
  EXPECT_TRUE(cloud.fake.requests_to("/api/v1/browser-sessions/s-1/end").empty()) << "no end was reported";
  const auto data = paths::app_data_dir().value();
  EXPECT_FALSE(std::filesystem::exists(data / "pending-browser-exits.json")) << "no exit was recorded";
  EXPECT_FALSE(accepts(local_port)) << "the extension's server outlived the app";
}

}  // namespace
}  // namespace vorlix::desktop
