// Start to ready of the agent gateway (npm openclaw, on the Node that comes with it)
// through the app's start_openclaw_runtime, beside `node openclaw.mjs gateway` alone on
// the same installed runtime, configuration and state, in the same run and alternating so
// both see the same machine load. The runtime is installed from a bundle that the
// loopback cloud serves over HTTPS (the first start, printed on its own).
//
//   gateway_start_timing [ROUNDS=3] [KEEP_DIR]
//
// KEEP_DIR, when given, keeps each start's gateway logs (the app's and the lone one's)
// and the list of files under the user's OpenClaw root that the app changed before its
// gateway process started, to compare what each start saw and did.
//
// The app's start is split by the start time of the gateway process (the runtime checked,
// the cloud's agents, skills and channels pulled, the configuration written) and the
// time openclaw.pid was written (the gateway accepted its token). Prints each round, the
// medians and the ratio of the app's start to the gateway alone.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_services.h"
#include "app_state.h"
#include "commands.h"
#include "dispatch_call.h"
#include "fake_app.h"
#include "gateway_parts.h"
#include "vorlix/agent_runtime/attach_or_spawn.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"

namespace fs = std::filesystem;
namespace ar = vorlix::agent_runtime;
namespace desktop = vorlix::desktop;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Wall = std::chrono::system_clock;
using vorlix::bench::median;
using vorlix::bench::modified;
using vorlix::bench::process_start;

namespace {

constexpr char kUserKey[] = "u1:e1";
// A token whose payload names the user "u1" (the signature is not looked at).
constexpr char kJwt[] = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.c2ln";

double seconds_between(Wall::time_point a, Wall::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct StartFigures {
  double total = 0;
  double prepare = 0;  // call → gateway process started
  double ready = 0;    // process started → it accepted its token (openclaw.pid written)
  double answer = 0;   // openclaw.pid → "running" answered
};

class Bench {
 public:
  Bench() {
    if (auto err = vorlix::bench::serve_gateway_runtime(cloud_, VORLIX_GATEWAY_PARTS_DIR, work_.path()); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::exit(1);
    }
    if (!ts::store_signed_in_session(kUserKey)) std::exit(1);

    auto settings = std::make_shared<ar::CoordinatorSettings>();
    settings->spawn.core.ca_file = cloud_.ca_file();
    desktop::CommandServices services;
    services.openclaw = settings;
    dispatcher_ =
        desktop::Dispatcher::create(desktop::command_table(services, pools_.executors()), pools_.executors(), account_);
  }
  ~Bench() {
    stop_gateway();
    app_->on_main([&] { dispatcher_->shut_down(std::chrono::seconds(60)); });
  }

  // start_openclaw_runtime through the dispatcher; nothing when it failed.
  std::optional<StartFigures> app_start() {
    const auto pid_file = ar::vorlix_runtime_dir().value() / ar::kPidFile;
    const auto t0 = Wall::now();
    if (!call("start_openclaw_runtime", {{"jwt", kJwt}, {"coreBaseUrl", cloud_.base()}, {"enterpriseId", "e1"}})) {
      return std::nullopt;
    }
    const auto t3 = Wall::now();
    const auto pid = ar::read_runtime_file(pid_file).value_or("0");
    token_ = ar::read_runtime_file(pid_file.parent_path() / ar::kTokenFile).value_or("");
    const auto t1 = process_start(std::stoi(pid)).value_or(t0);
    const auto t2 = modified(pid_file).value_or(t3);
    touched_ = changed_between(ar::openclaw_user_root(kUserKey).value(), t0, t1);
    return StartFigures{seconds_between(t0, t3), seconds_between(t0, t1), seconds_between(t1, t2),
                        seconds_between(t2, t3)};
  }

  // Files under the user's OpenClaw root changed by the last app start before its gateway
  // process started, one a line.
  const std::string& touched_before_gateway() const { return touched_; }

  // The gateway logs of the last app start and of the last lone start, copied to `dir`
  // with `prefix`.
  void keep_logs(const fs::path& dir, const std::string& prefix) const {
    const auto logs = ar::vorlix_runtime_dir().value() / "logs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const char* name : {"openclaw-stdout.log", "openclaw-stderr.log", "openclaw-alone-stdout.log",
                             "openclaw-alone-stderr.log"}) {
      fs::copy_file(logs / name, dir / (prefix + name), fs::copy_options::overwrite_existing, ec);
    }
    (void)vorlix::files::write_in_place(dir / (prefix + "app-touched.txt"), touched_);
  }

  // The gateway the app started, stopped and reaped; the app forgets it.
  void stop_gateway() {
    (void)ar::shutdown_singleton({.clean_shutdown = std::chrono::seconds(60)});
    auto state = app_->state<desktop::OpenclawState>();
    std::shared_ptr<ar::SpawnedRuntime> spawned;
    {
      std::lock_guard g(state->mutex);
      spawned = std::move(state->spawned);
      state->runtime_started = false;
      state->bound_user_key.reset();
    }
    if (spawned) (void)spawned->child.wait();
  }

  // `node openclaw.mjs gateway` on the runtime, configuration and state the app used,
  // with the token the app's last gateway had, until it accepts that token; nothing when
  // it never did.
  std::optional<double> bare_start() {
    auto alone = vorlix::bench::lone_gateway_start(kUserKey, token_, pools_.executors());
    return alone ? std::optional<double>(alone->seconds) : std::nullopt;
  }

 private:
  bool call(const std::string& name, Json payload) {
    auto answer = desktop::testing::start_call(*app_, *dispatcher_, name, std::move(payload)).wait(std::chrono::minutes(15));
    if (!answer || !answer->ok) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), answer ? answer->value.dump().c_str() : "no answer");
      return false;
    }
    return true;
  }

  static std::string changed_between(const fs::path& root, Wall::time_point from, Wall::time_point to) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto when = modified(it->path());
      if (when && *when >= from && *when <= to) out += fs::relative(it->path(), root).string() + "\n";
    }
    return out;
  }

  std::string touched_;
  std::string token_;  // the token of the app's last gateway
  ts::TempHome home_;
  ts::TempDir work_;
  ts::FakeCloud cloud_{ts::FakeCloudOptions{.tls = true}};
  vorlix::runtime::Pools pools_{{.io = 2, .blocking = 4}};
  std::shared_ptr<desktop::testing::LoopApp> app_ = std::make_shared<desktop::testing::LoopApp>();
  std::shared_ptr<desktop::AccountServices> account_ = desktop::AccountServices::create(pools_.executors());
  std::shared_ptr<desktop::Dispatcher> dispatcher_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::optional<fs::path> keep = argc > 2 ? std::optional<fs::path>(argv[2]) : std::nullopt;
  ::setenv("VORLIX_CORE_PUBLIC_BASE_URL", "http://127.0.0.1:1", 1);
  Bench bench;

  auto first = bench.app_start();
  if (!first) return 1;
  std::printf("first start (download and install included): %.2f s\n", first->total);
  bench.stop_gateway();
  if (keep) bench.keep_logs(*keep, "first-");

  std::vector<double> app_total, prepare, ready, answer, bare;
  for (int i = 0; i < rounds; ++i) {
    auto app = bench.app_start();
    bench.stop_gateway();
    auto alone = bench.bare_start();
    if (keep) bench.keep_logs(*keep, "round" + std::to_string(i + 1) + "-");
    if (!app || !alone) {
      std::fprintf(stderr, "round %d failed\n", i + 1);
      return 1;
    }
    std::printf("round %d: app %.2f s (to the gateway process %.2f s, its start to ready %.2f s, answer %.2f s); "
                "gateway alone %.2f s\n",
                i + 1, app->total, app->prepare, app->ready, app->answer, *alone);
    app_total.push_back(app->total);
    prepare.push_back(app->prepare);
    ready.push_back(app->ready);
    answer.push_back(app->answer);
    bare.push_back(*alone);
  }
  std::printf("median: app start %.2f s (to the gateway process %.2f s, its start to ready %.2f s, answer %.2f s)\n",
              median(app_total), median(prepare), median(ready), median(answer));
  std::printf("median: node openclaw.mjs gateway alone %.2f s\n", median(bare));
  std::printf("ratio app/alone: %.2f\n", median(app_total) / median(bare));
  return 0;
}
