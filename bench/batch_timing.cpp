// A batch of 16 accounts at concurrency 4 ("check": each account's browser launched
// through the agent launch, then one snapshot by the Playwright tool) beside the same
// batch's work done one account after another (the same command at concurrency 1: the
// same launches and snapshots), both through the desktop command dispatcher, in the
// same run and alternating so both see the same machine load. The cloud is the
// loopback claim cloud; the browsers are Debian's chromium, headless.
//
// Then one pass of PHASED accounts one after another, each split into its phases:
// the agent launch to ready; the snapshot taken step by step as the tool runner takes
// it on a browser the tool has not seen (the runtime check, the look for a session the
// tool may hold, the attach run, the snapshot run), one more snapshot on the now
// attached session, the tool's detach and the browser's close. Beside them, the same
// pass times a bare `node -e 0`, the tool's `--version` (node plus loading the tool)
// and a tool run in a session that does not exist (the run the runner no longer makes
// before attaching a new browser), so each tool run reads as process start, tool load
// and the rest (attaching to the browser, or the tool's own work).
//
//   batch_timing [ROUNDS=3] [ACCOUNTS=16] [CONCURRENCY=4] [PHASED=4]
//
// Prints each round's pair and its ratio, each measure's median, least and most wall
// time, the median of the rounds' ratios with their spread, and each phase's median,
// least and most over the pass.

#include <signal.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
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
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/process/run.h"
#include "vorlix/runtime/blocking.h"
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
namespace pw = vorlix::playwright_runner::pw_cli;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// What a timed tool run may print before it is stopped: far more than a version line or
// a refusal needs.
constexpr std::size_t kMaxToolOutput = 1u << 20;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// How busy the cores this process may run on were between two readings of /proc/stat:
// the share of their time not idle (with I/O wait counted as idle). A pass that keeps
// its cores busy cannot be sped up by running more of it at once on the same cores.
struct CoreTimes {
  unsigned long long busy = 0, all = 0;
};

CoreTimes read_core_times() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return {};
  CoreTimes out;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &mask)) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    out.busy += user + nice + system + irq + softirq + steal;
    out.all += user + nice + system + idle + iowait + irq + softirq + steal;
  }
  return out;
}

int usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
}

double busy_share(const CoreTimes& before, const CoreTimes& after) {
  const auto all = after.all - before.all;
  return all ? double(after.busy - before.busy) / double(all) : 0.0;
}

// One phase's times over the pass, in seconds.
struct Phase {
  const char* name;
  std::vector<double> took;
};

void print_phase(const Phase& phase) {
  if (phase.took.empty()) {
    std::printf("  %-44s       (no sample)\n", phase.name);
    return;
  }
  const auto [low, high] = std::minmax_element(phase.took.begin(), phase.took.end());
  std::printf("  %-44s median %7.0f ms  (%.0f..%.0f, %zu)\n", phase.name, median(phase.took) * 1e3, *low * 1e3,
              *high * 1e3, phase.took.size());
}

// A process run to its end; its wall time, or nothing when it failed.
std::optional<double> time_process(const vorlix::runtime::RunTime& rt, vorlix::process::Command command) {
  const auto start = Clock::now();
  auto ran = ts::block_on(vorlix::process::run_captured(rt.io, std::move(command), std::chrono::minutes(2), kMaxToolOutput, rt.blocking));
  const double took = seconds_since(start);
  if (!ran || ran->timed_out || ran->output.exit_code != 0 || ran->output.signal) return std::nullopt;
  return took;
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
  // How busy this process's cores were during each pass.
  std::vector<double> sequential_busy, batch_busy;
  double phased_busy = 0;
  // The tool runner as the desktop registry makes it: the same check and directories.
  pw::Runner tool;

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
    tool = pw::Runner{pools.executors(), registry.attest, tool_dir.path()};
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
    vorlix::playwright_runner::pw_cli::Runner runner{pools.executors(), {}, tool_dir.path()};
    for (const auto& session : vorlix::playwright_runner::pw_cli::list_sessions(runner)) {
      ts::block_on_void(vorlix::playwright_runner::pw_cli::end_session(runner, session));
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

  Json launch_payload(const std::string& account) {
    return Json{{"accountId", account},
                {"config", {{"fingerprintArgs", Json::array()},
                            {"proxyArgs", Json::array()},
                            {"userAgent", ""},
                            {"recommendedCdpPort", 0},
                            {"profileId", account},
                            {"accountId", account}}}};
  }

  Phase launch_ready{"launch to ready (launch_browser_agent)"};
  Phase node_start{"anchor: node -e 0"};
  Phase tool_start{"anchor: tool --version (node + tool load)"};
  Phase fresh_miss{"anchor: tool run, no session, just after launch"};
  Phase attest{"verb: runtime check of the browser"};
  Phase miss{"verb: look for a session the tool may hold"};
  Phase attach{"verb: attach (socket sweep + tool run)"};
  Phase snapshot{"verb: tool run 2, the snapshot"};
  Phase verb{"verb in all (the four above)"};
  Phase warm{"snapshot again on the attached session"};
  Phase detach{"close: tool detach (end_session)"};
  Phase close_browser{"close: terminate_browser_agent"};
  int attach_not_needed = 0;

  // One account's phases, one after another; false when a step failed.
  bool phased_account(const std::string& account) {
    const auto rt = pools.executors();
    std::error_code ec;
    const auto cwd = fs::temp_directory_path(ec);
    if (auto t = time_process(rt, vorlix::process::command("node").args({"-e", "0"}))) node_start.took.push_back(*t);
    if (auto t = time_process(rt, vorlix::process::command("node")
                                      .args({VORLIX_PLAYWRIGHT_CLI_JS, "--version"})
                                      .current_dir(cwd)
                                      .env("NO_UPDATE_NOTIFIER", "1"))) {
      tool_start.took.push_back(*t);
    }

    const int failed_before = failures;
    auto start = Clock::now();
    if (!call("launch_browser_agent", launch_payload(account)) || failures != failed_before) return false;
    launch_ready.took.push_back(seconds_since(start));

    // The same run as the tool's first one below, outside the runner and in a scratch
    // directory, at the same moment after the browser's start.
    {
      ts::TempDir scratch;
      fs::create_directories(scratch.path() / "cache");
      auto miss_by_hand = vorlix::process::command("node")
                              .args({VORLIX_PLAYWRIGHT_CLI_JS, "-s=w0123456789abcdef0123456789abcdef", "snapshot"})
                              .current_dir(scratch.path())
                              .env("NO_UPDATE_NOTIFIER", "1")
                              .env("XDG_CACHE_HOME", (scratch.path() / "cache").string());
      start = Clock::now();
      (void)ts::block_on(vorlix::process::run_captured(rt.io, std::move(miss_by_hand), std::chrono::minutes(2), kMaxToolOutput, rt.blocking));
      fresh_miss.took.push_back(seconds_since(start));
    }

    const auto verb_start = Clock::now();
    start = Clock::now();
    auto vouched = ts::block_on(tool.attest("seller", account));
    attest.took.push_back(seconds_since(start));
    if (!vouched || !vouched->contains("cdpUrl")) {
      std::fprintf(stderr, "%s: runtime check failed\n", account.c_str());
      return false;
    }
    const std::string url = (*vouched)["cdpUrl"].get<std::string>();
    const auto session = pw::runtime_session(url);
    if (!session) {
      std::fprintf(stderr, "%s: %s\n", account.c_str(), session.error().message.c_str());
      return false;
    }
    start = Clock::now();
    auto look = [dir = pw::session_dir(tool, *session)] {
      std::error_code ignored;
      return fs::exists(fs::symlink_status(dir, ignored));
    };
    if (ts::block_on(vorlix::runtime::on_blocking(rt.blocking, std::move(look)))) ++attach_not_needed;
    miss.took.push_back(seconds_since(start));
    start = Clock::now();
    auto attached = ts::block_on(pw::attach_session(tool, url, *session));
    attach.took.push_back(seconds_since(start));
    if (!attached) {
      std::fprintf(stderr, "%s: attach failed: %s\n", account.c_str(), attached.error().message.c_str());
      return false;
    }
    start = Clock::now();
    auto shot = ts::block_on(pw::run_pw(tool, *session, pw::build_cmd_args({"snapshot"}, *session)));
    snapshot.took.push_back(seconds_since(start));
    verb.took.push_back(seconds_since(verb_start));
    if (!shot) {
      std::fprintf(stderr, "%s: snapshot failed: %s\n", account.c_str(), shot.error().message.c_str());
      return false;
    }
    start = Clock::now();
    auto again = ts::block_on(pw::run_pw(tool, *session, pw::build_cmd_args({"snapshot"}, *session)));
    if (again) warm.took.push_back(seconds_since(start));

    start = Clock::now();
    ts::block_on_void(pw::end_session(tool, *session));
    detach.took.push_back(seconds_since(start));
    start = Clock::now();
    if (call("terminate_browser_agent", Json{{"accountId", account}}) && failures == failed_before) {
      close_browser.took.push_back(seconds_since(start));
    }
    return true;
  }

  // The pass's launch to ready and first snapshot added up: the batch's work done one
  // account after another.
  double serial_work = 0;

  void phased(const std::string& prefix, int count) {
    const auto cores = read_core_times();
    for (const auto& account : accounts(prefix, count)) {
      const int failed_before = failures;
      if (!phased_account(account) && failures == failed_before) ++failures;
    }
    phased_busy = busy_share(cores, read_core_times());
    close_all();
    std::printf("phases of %d accounts one after another (launch, snapshot, close):\n", count);
    for (const Phase* phase : {&launch_ready, &node_start, &tool_start, &fresh_miss, &attest, &miss, &attach, &snapshot, &verb,
                               &warm, &detach, &close_browser}) {
      print_phase(*phase);
    }
    for (const auto& t : launch_ready.took) serial_work += t;
    for (const auto& t : verb.took) serial_work += t;
    const double tool_load = median(tool_start.took);
    std::printf("  beyond the tool's start: no-session run %+.0f ms, attach %+.0f ms, snapshot %+.0f ms, again %+.0f ms\n",
                (median(fresh_miss.took) - tool_load) * 1e3, (median(attach.took) - tool_load) * 1e3,
                (median(snapshot.took) - tool_load) * 1e3, (median(warm.took) - tool_load) * 1e3);
    if (attach_not_needed > 0) std::printf("  (%d new browsers had a session the tool may hold)\n", attach_not_needed);
  }

  std::vector<std::string> accounts(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    launched.insert(launched.end(), out.begin(), out.end());
    return out;
  }

  // The anchor: the batch's own work, launch and snapshot, one account after another.
  std::optional<double> sequential(const std::string& prefix, int count) {
    return timed_batch(prefix, count, 1, sequential_busy);
  }

  std::optional<double> batch(const std::string& prefix, int count, int concurrency) {
    return timed_batch(prefix, count, concurrency, batch_busy);
  }

  std::optional<double> timed_batch(const std::string& prefix, int count, int concurrency, std::vector<double>& busy) {
    const auto names = accounts(prefix, count);
    const auto cores = read_core_times();
    const auto start = Clock::now();
    const bool ok = call("execute_batch_accounts", Json{{"accountIds", names},
                                                        {"task", "check"},
                                                        {"concurrency", concurrency},
                                                        {"apiBase", "unused"},
                                                        {"apiToken", "unused"}});
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    busy.push_back(busy_share(cores, read_core_times()));
    close_all();
    if (!ok) return std::nullopt;
    return took;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
  const int concurrency = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  const int phased = argc > 4 ? std::max(0, std::atoi(argv[4])) : 4;
  if (::access(ts::chromium_binary().c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no chromium at %s\n", ts::chromium_binary().c_str());
    return 1;
  }
  std::vector<double> sequential, batched, ratios;
  int failures = 0;
  double serial_work = 0;
  double sequential_busy = 0, batch_busy = 0, phased_busy = 0;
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
      ratios.push_back(batched.back() / sequential.back());
      std::printf("round %d: one after another %.2f s, batch %.2f s, ratio %.2f\n", round + 1, sequential.back(),
                  batched.back(), ratios.back());
      std::fflush(stdout);
    }
    if (phased > 0) bench.phased("ph-", phased);
    failures = bench.failures;
    serial_work = bench.serial_work;
    sequential_busy = median(bench.sequential_busy);
    batch_busy = median(bench.batch_busy);
    phased_busy = bench.phased_busy;
  }
  auto spread = [](const std::vector<double>& v) {
    const auto [low, high] = std::minmax_element(v.begin(), v.end());
    return std::pair{*low, *high};
  };
  const double seq = median(sequential), bat = median(batched), ratio = median(ratios);
  const auto [seq_low, seq_high] = spread(sequential);
  const auto [bat_low, bat_high] = spread(batched);
  const auto [ratio_low, ratio_high] = spread(ratios);
  std::printf("%d accounts one after another (launch + snapshot, concurrency 1): median %.2f s (%.2f..%.2f, %d rounds)\n",
              count, seq, seq_low, seq_high, rounds);
  std::printf("batch of %d accounts at concurrency %d (launch + snapshot): median %.2f s (%.2f..%.2f, %d rounds)\n",
              count, concurrency, bat, bat_low, bat_high, rounds);
  std::printf("batch / the same work one after another: median of the rounds' ratios %.2f (%.2f..%.2f; %d failed "
              "accounts in all)\n",
              ratio, ratio_low, ratio_high, failures);
  std::printf("cores busy (of the %d this run may use): one after another %.0f %%, batch %.0f %%", usable_cores(),
              sequential_busy * 100, batch_busy * 100);
  if (phased > 0) std::printf(", phase pass %.0f %%", phased_busy * 100);
  std::printf("\n");
  if (phased == count && serial_work > 0) {
    std::printf("batch / the phase pass's launches and first snapshots one after another (%.2f s): %.2f\n",
                serial_work, bat / serial_work);
  }
  return 0;
}
