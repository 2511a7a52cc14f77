// A batch of 10 accounts at concurrency 4 ("check": each account's browser launched
// through the agent launch, then one snapshot by the Playwright tool) beside 10 agent
// launches one after another, both through the desktop command dispatcher, in the same
// run and alternating so both see the same machine load. The cloud is the loopback
// claim cloud; the browsers are Debian's chromium, headless.
//
//   batch_timing [ROUNDS=3] [ACCOUNTS=10] [CONCURRENCY=4]
//
// Prints each measure's median wall time and the batch's ratio to the sequential launches.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_services.h"
#include "agent_launch.h"
#include "batch_cmds.h"
#include "commands.h"
#include "dispatch_call.h"
#include "fake_app.h"
#include "running_browsers.h"
#include "runtime_attest.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/command_registry/pw_cli.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace fs = std::filesystem;
namespace desktop = vorlix::desktop;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Bench {
  ts::TempHome home;
  ts::TempDir bin;
  ts::TempDir data;
  ts::TempDir tool_dir;
  ts::ClaimCloud cloud;
  std::string token = ts::unsigned_jwt(
      {{"sub", "u1"}, {"organization_id", "org"}, {"exp", vorlix::session::now_ms() / 1000 + 7200}});
  vorlix::runtime::Pools pools{{.io = 4, .blocking = 8}};
  std::shared_ptr<vorlix::runtime::TaskGroup> agent_tasks = vorlix::runtime::TaskGroup::create();
  std::shared_ptr<desktop::AccountServices> owned = desktop::AccountServices::create(pools.executors());
  std::shared_ptr<desktop::testing::LoopApp> app = desktop::testing::app_with_data(data.path());
  std::shared_ptr<desktop::Dispatcher> dispatcher;
  std::vector<std::string> launched;

  Bench() {
    ::setenv("VORLIX_PRODUCTION_API_BASE", cloud.api().c_str(), 1);
    ::setenv("VORLIX_BROWSER_PATH", ts::headless_wrapper(bin.path()).c_str(), 1);
    ::setenv("VORLIX_PLAYWRIGHT_CLI", VORLIX_PLAYWRIGHT_CLI_JS, 1);
    ::setenv("VORLIX_PW_TIMEOUT_SECS", "120", 1);
    vorlix::session::Session s;
    s.user_key = "u1:org";
    s.access_token = token;
    s.refresh_token = "r1";
    s.expires_at = vorlix::session::now_ms() + 3600 * 1000;
    s.updated_at = vorlix::session::now_ms();
    s.updated_by = "bench";
    (void)vorlix::session::store::write_to(vorlix::session::store::session_file(), s);

    // Any account: its profile is p-<account>, launched under session s-<account>.
    cloud.fake.on_prefix("GET", "/api/v1/seller/shops/", [](const ts::Recorded& r) {
      const auto account = r.path.substr(std::string("/api/v1/seller/shops/").size());
      return ts::Reply::json(200, Json{{"browserProfileId", "p-" + account}}.dump());
    });
    cloud.fake.on_prefix("POST", "/api/v1/browser-profiles/", [](const ts::Recorded& r) {
      auto profile = r.path.substr(std::string("/api/v1/browser-profiles/").size());
      profile = profile.substr(0, profile.find('/'));
      const auto account = profile.substr(2);
      return ts::Reply::json(200, Json{{"profileId", profile},
                                       {"launchSession", {{"id", "s-" + account}}},
                                       {"sellerAccountId", account},
                                       {"manualLogin", true},
                                       {"networkMode", "direct"}}
                                      .dump());
    });
    cloud.fake.on_prefix("POST", "/api/v1/browser-sessions/",
                         [](const ts::Recorded&) { return ts::Reply::json(200, "{}"); });
    cloud.fake.on_prefix("GET", "/api/v1/browser-states/", [](const ts::Recorded&) {
      return ts::Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})");
    });

    desktop::CommandServices services;
    services.cloud.production = vorlix::cloud_client::Endpoint(cloud.api());
    services.agent_launches.tasks = agent_tasks;
    auto registry = desktop::RegistryOptions::from_environment();
    registry.attest = [rt = pools.executors(), sync = &owned->sync](std::string, std::string account) {
      return desktop::runtime_attest(std::move(account), desktop::AttestDeps{rt, sync, {}});
    };
    registry.temp_root = tool_dir.path();
    services.registry = std::move(registry);
    dispatcher =
        desktop::Dispatcher::create(desktop::command_table(services, pools.executors()), pools.executors(), owned);
  }

  ~Bench() {
    close_all();
    agent_tasks->close();
    (void)agent_tasks->wait_idle(std::chrono::seconds(60));
    app->on_main([&] { dispatcher->shut_down(std::chrono::seconds(60)); });
  }

  // Accounts whose launch (or scenario) failed, counted into the figures printed: on a
  // machine shared with other browsers a launch can lose its DevTools port to them.
  int failures = 0;

  // One call through the dispatcher, answered on another thread; false when it failed.
  bool call(const std::string& name, Json payload) {
    auto answer = desktop::testing::start_call(*app, *dispatcher, name, std::move(payload)).wait(std::chrono::minutes(10));
    if (!answer) {
      std::fprintf(stderr, "%s: no answer\n", name.c_str());
      return false;
    }
    if (!answer->ok) {
      ++failures;
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), answer->value.dump().c_str());
    } else if (name == "execute_batch_accounts") {
      for (const auto& result : answer->value) {
        if (result.at("success").get<bool>()) continue;
        ++failures;
        std::fprintf(stderr, "batch account failed: %s\n", result.at("errorMessage").dump().c_str());
      }
    }
    return true;
  }

  // The tool's sessions, then the browsers, their sync and their records.
  void close_all() {
    vorlix::command_registry::pw_cli::Runner runner{pools.executors(), {}, tool_dir.path()};
    for (const auto& session : vorlix::command_registry::pw_cli::list_sessions(runner)) {
      ts::block_on_void(vorlix::command_registry::pw_cli::end_session(runner, session));
    }
    for (const auto& account : launched) {
      // The browser's monitor reaps it and drops its record.
      if (auto entry = vorlix::browser_registry::get_browser_state(account); entry && entry->pid > 0) {
        ::kill(static_cast<pid_t>(entry->pid), SIGKILL);
      }
    }
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (const auto& account : launched) {
      while (vorlix::browser_registry::get_browser_state(account) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (auto co = owned->sync.find(account)) co->closed();
    }
    launched.clear();
    owned->running.clear();
  }

  std::vector<std::string> accounts(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    launched.insert(launched.end(), out.begin(), out.end());
    return out;
  }

  std::optional<double> sequential(const std::string& prefix, int count) {
    const auto names = accounts(prefix, count);
    const auto start = Clock::now();
    for (const auto& account : names) {
      if (!call("launch_browser_agent", Json{{"accountId", account},
                                             {"config", {{"fingerprintArgs", Json::array()},
                                                         {"proxyArgs", Json::array()},
                                                         {"userAgent", ""},
                                                         {"recommendedCdpPort", 0},
                                                         {"profileId", account},
                                                         {"accountId", account}}}})) {
        return std::nullopt;
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    close_all();
    return took;
  }

  std::optional<double> batch(const std::string& prefix, int count, int concurrency) {
    const auto names = accounts(prefix, count);
    const auto start = Clock::now();
    const bool ok = call("execute_batch_accounts", Json{{"accountIds", names},
                                                        {"task", "check"},
                                                        {"concurrency", concurrency},
                                                        {"apiBase", "unused"},
                                                        {"apiToken", "unused"}});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    close_all();
    if (!ok) return std::nullopt;
    return took;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int concurrency = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  if (::access(ts::chromium_binary().c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no chromium at %s\n", ts::chromium_binary().c_str());
    return 1;
  }
  std::vector<double> sequential, batched;
  int failures = 0;
  {
    Bench bench;
    for (int round = 0; round < rounds; ++round) {
      const auto tag = std::to_string(round);
      // Alternating which goes first, so neither always meets a warmer machine.
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (round % 2 == 0)) {
          auto took = bench.sequential("seq" + tag + "-", count);
          if (!took) return 1;
          sequential.push_back(*took);
        } else {
          auto took = bench.batch("bat" + tag + "-", count, concurrency);
          if (!took) return 1;
          batched.push_back(*took);
        }
      }
    }
    failures = bench.failures;
  }
  const double seq = median(sequential), bat = median(batched);
  std::printf("%d agent launches one after another: %.2f s (median of %d)\n", count, seq, rounds);
  std::printf("batch of %d accounts at concurrency %d (launch + snapshot): %.2f s (median of %d)\n", count, concurrency,
              bat, rounds);
  std::printf("batch / sequential launches: %.2f (%d failed accounts in all)\n", seq > 0 ? bat / seq : 0.0,
              failures);
  return 0;
}
