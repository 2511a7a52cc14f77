// An account browser's launch, from the call to its result, beside a bare start of the
// same chromium with the same switches until /json/version answers, in the same run
// and interleaved so both see the same machine load. Then the same for a relaunch whose
// cloud snapshot holds 2,000 cookies that the launch restores into the new browser,
// beside its floor: the bare start, one read of the jar and one Storage.setCookies of
// the 2,000 cookies over one DevTools connection.
// The cloud is the loopback claim cloud; the browser is Debian's chromium, headless.
//
//   launch_timing [ROUNDS=5]
//
// Prints each measure's median, the launch's ratio to the bare start and the
// relaunch's to its floor, with the floor's phases.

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

#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/cdp/session.h"
#include "vorlix/cookie_sync/coordinator.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/launch/services.h"
#include "vorlix/process/command.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace fs = std::filesystem;
namespace launch = vorlix::launch;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

std::string b64url(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k[(v >> bits) & 63];
    }
  }
  if (bits > 0) out += k[(v << (6 - bits)) & 63];
  return out;
}

std::string user_token() {
  const Json payload = {{"sub", "u1"}, {"organization_id", "org"}, {"exp", vorlix::session::now_ms() / 1000 + 7200}};
  return b64url(R"({"alg":"none"})") + "." + b64url(payload.dump()) + ".sig";
}

// The chromium every launch starts: headless, without the sandbox as root.
fs::path headless_wrapper(const fs::path& dir) {
  const fs::path script = dir / "chromium";
  std::ofstream(script) << "#!/bin/sh\nexec " << ts::chromium_binary().string() << " --headless=new --disable-gpu"
                        << (::geteuid() == 0 ? " --no-sandbox" : "") << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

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
  ts::ClaimCloud cloud;
  std::string token = user_token();
  vorlix::cookie_sync::Registry sync;
  launch::LaunchServices services{sync, {}};

  Bench() {
    cloud.fake.on("POST", "/api/v1/browser-sessions", ts::Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
    cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", ts::Reply::json(200, "{}"));
    cloud.fake.on_prefix("GET", "/api/v1/browser-states/", [](const ts::Recorded&) {
      return ts::Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})");
    });
  }

  launch::BrowserLaunchParams params(const std::string& account) const {
    launch::BrowserLaunchParams p;
    p.account_id = account;
    p.profile_id = "p-" + account;
    p.api_base = cloud.api();
    p.api_token = token;
    p.launched_by = "seller";
    p.network_mode = "direct";
    p.binary_path = wrapper.string();
    return p;
  }

  // One launch, timed from the call to its result; the browser is then killed and its
  // monitor left to clean up (registry entry, claim) before the next round.
  std::optional<double> launch_once(const fs::path& app_data, const std::string& account) {
    launch::LaunchEnv env{ts::run_time(), app_data};
    env.services = &services;
    const auto start = Clock::now();
    auto result = ts::block_on(launch::launch_browser_with_extensions(env, params(account)));
    const double took = seconds_since(start);
    if (!result) {
      std::fprintf(stderr, "launch failed: %s\n", result.error().message.c_str());
      return std::nullopt;
    }
    if (result->sync_warning) {
      auto co = sync.find(account);
      const auto why = co ? co->status().error.value_or("") : std::string();
      std::fprintf(stderr, "launch kept the local session: %s\n", why.c_str());
    }
    ::kill(static_cast<pid_t>(result->pid), SIGKILL);
    eventually([&] { return !vorlix::browser_registry::get_browser_state(account); });
    eventually([&] { return !cloud.account(account).holder.has_value(); });
    return took;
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

  std::vector<double> bare, fresh, relaunch, floor_start, floor_restore;
  for (int round = 0; round < rounds; ++round) {
    if (auto t = bare_start(bench.wrapper)) bare.push_back(t->start);

    // A fresh profile: a new account directory, an empty snapshot.
    if (auto t = bench.launch_once(data.path() / ("fresh" + std::to_string(round)), "fresh" + std::to_string(round))) {
      fresh.push_back(*t);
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
    if (auto t = bench.launch_once(app_data, account)) relaunch.push_back(*t);
  }

  const double b = median(bare), f = median(fresh), r = median(relaunch);
  const double fs_ = median(floor_start), fr = median(floor_restore);
  const double floor_total = fs_ + fr;
  std::printf("rounds: %d (bare %zu, fresh %zu, relaunch floor %zu, relaunch %zu completed)\n", rounds, bare.size(),
              fresh.size(), floor_restore.size(), relaunch.size());
  std::printf("bare chromium start to /json/version:   median %.3f s\n", b);
  std::printf("launch to ready, fresh profile:         median %.3f s  (%.2fx bare)\n", f, b > 0 ? f / b : 0);
  std::printf("relaunch floor: bare start %.3f s + one read and one setCookies of 2,000 %.3f s = %.3f s\n", fs_, fr,
              floor_total);
  std::printf("relaunch restoring 2,000 cookies:       median %.3f s  (%.2fx its floor, %.2fx bare)\n", r,
              floor_total > 0 ? r / floor_total : 0, b > 0 ? r / b : 0);
  return bare.empty() || fresh.empty() || relaunch.empty() || floor_restore.empty() ? 1 : 0;
}
