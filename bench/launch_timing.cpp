// An account browser's launch, from the call to its result, beside a bare start of the
// same chromium with the same switches until /json/version answers, in the same run
// and interleaved so both see the same machine load. Then the same for a relaunch whose
// cloud snapshot holds 2,000 cookies that the launch restores into the new browser,
// beside its floor: the bare start, one read of the jar and one Storage.setCookies of
// the 2,000 cookies over one DevTools connection.
// The fresh launch is also measured with the browser's standard error kept from it, so
// that its readiness comes from its 500 ms probes alone, as before the launch heard the
// browser say that it listens.
// The cloud is the loopback claim cloud; the browser is Debian's chromium, headless.
//
//   launch_timing [ROUNDS=5]
//
// Prints each measure's median, the launch's ratio to the bare start and the
// relaunch's to its floor, with the floor's phases and the launches' phases (from the
// claim cloud's arrival times and a 5 ms probe of the new browser's port).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/launch/services.h"
#include "vorlix/process/command.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace fs = std::filesystem;
namespace launch = vorlix::launch;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::string user_token() {
  const Json payload = {{"sub", "u1"}, {"organization_id", "org"}, {"exp", vorlix::session::now_ms() / 1000 + 7200}};
  return ts::unsigned_jwt(payload);
}

// The chromium every launch starts: headless, without the sandbox as root. `silent`:
// its standard error goes nowhere, so the launch never hears it say that it listens and
// sees it ready by its probes alone, as every launch did before it read that line.
fs::path headless_wrapper(const fs::path& dir, bool silent = false) {
  const fs::path script = dir / (silent ? "chromium-silent" : "chromium");
  std::ofstream(script) << "#!/bin/sh\nexec " << ts::chromium_binary().string() << " --headless=new --disable-gpu"
                        << (::geteuid() == 0 ? " --no-sandbox" : "") << " \"$@\"" << (silent ? " 2>/dev/null" : "")
                        << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

using vorlix::testsupport::eventually;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The jar read once and the cookies written with one call, over one connection.
boost::asio::awaitable<bool> read_then_write(std::uint16_t port, Json cookies) {
  const auto blocking = ts::run_time().blocking;
  auto instance = co_await vorlix::cdp::BrowserInstance::capture(blocking, {}, "127.0.0.1:" + std::to_string(port));
  if (!instance) co_return false;
  auto session = co_await vorlix::cdp::open_session(blocking, instance->ws_endpoint());
  if (!session) co_return false;
  bool done = false;
  if (auto read = co_await vorlix::cdp::send_recv(*session, "Storage.getCookies", Json::object()); read) {
    Json params = Json::object();
    params["cookies"] = std::move(cookies);
    auto written = co_await vorlix::cdp::send_recv(*session, "Storage.setCookies", std::move(params));
    done = written.has_value();
  }
  co_await vorlix::cdp::close(std::move(*session));
  co_return done;
}

struct BareTimes {
  double start = 0;    // spawn to /json/version
  double restore = 0;  // then one read and one write of the jar; 0 when not asked
};

// The same binary and the launcher's common switches, polled every 20 ms; with
// `cookies`, the floor of a relaunch's restore follows.
std::optional<BareTimes> bare_start(const fs::path& wrapper, const Json* cookies = nullptr) {
  ts::TempDir profile;
  const auto port = static_cast<std::uint16_t>(ts::free_port());
  auto command = vorlix::process::command(wrapper);
  command.args({"--user-data-dir=" + profile.path().string(), "--no-first-run", "--no-default-browser-check",
                "--remote-debugging-port=" + std::to_string(port)});
  const auto start = Clock::now();
  auto child = command.spawn();
  if (!child) return std::nullopt;
  const bool ready = ts::block_on(launch::wait_for_cdp_ready(ts::run_time(), port, std::chrono::seconds(60),
                                                             std::chrono::milliseconds(20)));
  BareTimes times{seconds_since(start)};
  bool restored = true;
  if (ready && cookies != nullptr) {
    const auto restore_start = Clock::now();
    restored = ts::block_on(read_then_write(port, *cookies));
    times.restore = seconds_since(restore_start);
  }
  (void)child->kill(SIGKILL);
  (void)child->wait();
  if (!ready || !restored) return std::nullopt;
  return times;
}

struct Bench {
  ts::TempDir bin;
  fs::path wrapper = headless_wrapper(bin.path());
  fs::path silent_wrapper = headless_wrapper(bin.path(), true);
  ts::ClaimCloud cloud;
  std::string token = user_token();
  vorlix::sync_engine::Registry sync;
  launch::LaunchServices services{sync, {}};

  Bench() {
    cloud.fake.on("POST", "/api/v1/browser-sessions", ts::Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
    cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", ts::Reply::json(200, "{}"));
    cloud.fake.on_prefix("GET", "/api/v1/browser-states/", [](const ts::Recorded&) {
      return ts::Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})");
    });
  }

  launch::BrowserLaunchParams params(const std::string& account, bool silent = false) const {
    launch::BrowserLaunchParams p;
    p.account_id = account;
    p.profile_id = "p-" + account;
    p.api_base = cloud.api();
    p.api_token = token;
    p.launched_by = "seller";
    p.network_mode = "direct";
    p.binary_path = (silent ? silent_wrapper : wrapper).string();
    return p;
  }

  // Where one launch's time went, from the claim cloud's arrival times and a probe of
  // the DevTools port every 5 ms beside the launch.
  struct Phases {
    double to_spawn = 0;    // the call to the last runtime heartbeat before the spawn
    double start = 0;       // from there until the port answers
    double seen_proof = 0;  // until the bind arrives: readiness seen, process proof, owner check
    double bind = 0;        // until the snapshot read arrives: bind, policy, lease renewal
    double restore = 0;     // until the last heartbeat: the jar read, replaced, checked, confirmed
    double rest = 0;        // until the result: registration and hand-over
  };

  // One launch, timed from the call to its result; the browser is then killed and its
  // monitor left to clean up (registry entry, claim) before the next round.
  // `ready_retry`: the pause between the launch's readiness probes (the product's 500 ms
  // unless a measure asks for the floor's 20 ms).
  // `silent`: the browser's standard error is kept from the launch (readiness by probes alone).
  std::optional<std::pair<double, Phases>> launch_once(const fs::path& app_data, const std::string& account,
                                                       std::chrono::milliseconds ready_retry = std::chrono::milliseconds(500),
                                                       bool silent = false) {
    launch::LaunchEnv env{ts::run_time(), app_data};
    env.services = &services;
    env.timings.ready_retry = ready_retry;
    auto p = params(account, silent);
    p.preferred_cdp_port = static_cast<std::uint16_t>(ts::free_port());
    auto answered = boost::asio::co_spawn(ts::run_time().io, port_answers(p.preferred_cdp_port), boost::asio::use_future);
    const auto start = Clock::now();
    auto result = ts::block_on(launch::launch_browser_with_extensions(env, p));
    const auto end = Clock::now();
    const double took = seconds_since(start);
    const auto port_at = answered.get();
    if (!result) {
      std::fprintf(stderr, "launch failed: %s\n", result.error().message.c_str());
      return std::nullopt;
    }
    if (result->sync_warning) {
      auto co = sync.find(account);
      const auto why = co ? co->status().error.value_or("") : std::string();
      std::fprintf(stderr, "launch kept the local session: %s\n", why.c_str());
    }
    Phases phases;
    const std::string prefix = "/api/v1/seller/accounts/" + account + "/runtime/";
    std::optional<Clock::time_point> spawn_beat, bind, read, last_beat;
    for (const auto& r : cloud.fake.requests()) {
      if (!r.path.starts_with(prefix) || r.at < start || r.at > end) continue;
      const auto action = r.path.substr(prefix.size());
      if (action == "bind") bind = r.at;
      if (action == "snapshot/read") read = r.at;
      if (action == "heartbeat" && !bind) spawn_beat = r.at;
      if (action == "heartbeat" && read) last_beat = r.at;
    }
    auto secs = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    if (spawn_beat && bind && read && last_beat && port_at) {
      phases = {secs(start, *spawn_beat), secs(*spawn_beat, *port_at), secs(*port_at, *bind), secs(*bind, *read),
                secs(*read, *last_beat), secs(*last_beat, end)};
    }
    ::kill(static_cast<pid_t>(result->pid), SIGKILL);
    eventually([&] { return !vorlix::browser_registry::get_browser_state(account); });
    eventually([&] { return !cloud.account(account).holder.has_value(); });
    return std::pair{took, phases};
  }

  // When the port first answers /json/version (none within 30 s).
  static boost::asio::awaitable<std::optional<Clock::time_point>> port_answers(std::uint16_t port) {
    const bool ready =
        co_await launch::wait_for_cdp_ready(ts::run_time(), port, std::chrono::seconds(30), std::chrono::milliseconds(5));
    if (!ready) co_return std::nullopt;
    co_return Clock::now();
  }
};

// 2,000 cookies over 20 sites (a browser keeps at most about 180 per site).
Json many_cookies() {
  Json out = Json::array();
  for (int host = 0; host < 20; ++host) {
    for (int i = 0; i < 100; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "c%04d", host * 100 + i);
      out.push_back({{"name", name},
                     {"value", std::string(40, static_cast<char>('a' + i % 26))},
                     {"domain", ".shop" + std::to_string(host) + ".test"},
                     {"path", "/"}});
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ts::TempHome home;
  ts::TempDir data;
  Bench bench;
  const Json cookies = many_cookies();

  std::vector<double> bare, fresh, fresh_probed, fresh_quick, relaunch, floor_start, floor_restore;
  std::vector<Bench::Phases> fresh_phases, fresh_probed_phases, fresh_quick_phases, relaunch_phases;
  for (int round = 0; round < rounds; ++round) {
    if (auto t = bare_start(bench.wrapper)) bare.push_back(t->start);

    // A fresh profile: a new account directory, an empty snapshot.
    if (auto t = bench.launch_once(data.path() / ("fresh" + std::to_string(round)), "fresh" + std::to_string(round))) {
      fresh.push_back(t->first);
      fresh_phases.push_back(t->second);
    }
    // The same when the launch cannot hear the browser say that it listens: readiness
    // by the product's 500 ms probes alone, as before the launch read that line.
    if (auto t = bench.launch_once(data.path() / ("probed" + std::to_string(round)), "probed" + std::to_string(round),
                                   std::chrono::milliseconds(500), true)) {
      fresh_probed.push_back(t->first);
      fresh_probed_phases.push_back(t->second);
    }
    // The same with the launch's readiness probed as often as the floor probes, to show
    // what the launch costs beside the wait for its next probe.
    if (auto t = bench.launch_once(data.path() / ("quick" + std::to_string(round)), "quick" + std::to_string(round),
                                   std::chrono::milliseconds(20))) {
      fresh_quick.push_back(t->first);
      fresh_quick_phases.push_back(t->second);
    }

    if (auto t = bare_start(bench.wrapper, &cookies)) {
      floor_start.push_back(t->start);
      floor_restore.push_back(t->restore);
    }
    // A relaunch: the account ran here before; the cloud's snapshot has moved on to
    // 2,000 cookies, which the new browser receives.
    const std::string account = "again" + std::to_string(round);
    const fs::path app_data = data.path() / account;
    if (!bench.launch_once(app_data, account)) continue;
    bench.cloud.seed(account, cookies, 7);
    if (auto t = bench.launch_once(app_data, account)) {
      relaunch.push_back(t->first);
      relaunch_phases.push_back(t->second);
    }
  }

  auto print_phases = [](const char* name, const std::vector<Bench::Phases>& all) {
    auto med = [&](double Bench::Phases::*field) {
      std::vector<double> v;
      for (const auto& p : all) v.push_back(p.*field);
      return median(v);
    };
    std::printf("  %s phases, medians in s: to the spawn %.3f, browser start to its port answering %.3f, readiness "
                "seen and the process proven %.3f, bind and policy %.3f, cookie restore %.3f, registration and "
                "hand-over %.3f\n",
                name, med(&Bench::Phases::to_spawn), med(&Bench::Phases::start), med(&Bench::Phases::seen_proof),
                med(&Bench::Phases::bind), med(&Bench::Phases::restore), med(&Bench::Phases::rest));
  };
  const double b = median(bare), f = median(fresh), r = median(relaunch);
  const double fs_ = median(floor_start), fr = median(floor_restore);
  const double floor_total = fs_ + fr;
  std::printf("rounds: %d (bare %zu, fresh %zu, relaunch floor %zu, relaunch %zu completed)\n", rounds, bare.size(),
              fresh.size(), floor_restore.size(), relaunch.size());
  std::printf("bare chromium start to /json/version:   median %.3f s\n", b);
  std::printf("launch to ready, fresh profile:         median %.3f s  (%.2fx bare)\n", f, b > 0 ? f / b : 0);
  print_phases("fresh launch", fresh_phases);
  const double pr = median(fresh_probed);
  std::printf("the same, readiness by the 500 ms probes alone (the browser's output kept from the launch): median "
              "%.3f s  (%.2fx bare)\n", pr, b > 0 ? pr / b : 0);
  print_phases("fresh launch, probes alone,", fresh_probed_phases);
  const double q = median(fresh_quick);
  std::printf("the same, readiness probed every 20 ms as the floor probes (not the product's 500 ms): median %.3f s  "
              "(%.2fx bare)\n", q, b > 0 ? q / b : 0);
  print_phases("fresh launch, 20 ms probes,", fresh_quick_phases);
  std::printf("relaunch floor: bare start %.3f s + one read and one setCookies of 2,000 %.3f s = %.3f s\n", fs_, fr,
              floor_total);
  std::printf("relaunch restoring 2,000 cookies:       median %.3f s  (%.2fx its floor, %.2fx bare)\n", r,
              floor_total > 0 ? r / floor_total : 0, b > 0 ? r / b : 0);
  print_phases("relaunch", relaunch_phases);
  return bare.empty() || fresh.empty() || relaunch.empty() || floor_restore.empty() ? 1 : 0;
}
