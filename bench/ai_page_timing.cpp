// The AI page in the real window, from its opening (a click on its entry in the side rail)
// until the workspace shows itself connected to the agent gateway the page had the app
// start, beside `node openclaw.mjs gateway` alone on the same installed runtime,
// configuration, state and token, in the same run and alternating so both see the same
// machine load. The real program under WebKitGTK's WebDriver on a private X server,
// against the loopback front-end cloud over HTTPS, which also serves the runtime bundle
// (installed by the first opening, printed on its own).
//
//   ai_page_timing PROGRAM [ROUNDS=3]
//
// Each round also tells when the page's gateway process started, when it accepted its
// token (openclaw.pid written) and when the workspace showed (connecting), and the
// processor time spent until connected: the window's side (the program, its web
// processes, the driver and the X server that draws them) and the gateway's own; beside
// the window's processor time while the gateway starts alone (the window on the accounts
// page), so that a slower page shows where its time went. Prints each round, the medians
// and the ratio of the page to the gateway alone.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gateway_parts.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"

namespace ar = vorlix::agent_runtime;
namespace ts = vorlix::testsupport;
namespace bench = vorlix::bench;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

int die(const std::string& why) {
  std::fprintf(stderr, "ai_page_timing: %s\n", why.c_str());
  return 1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Opens the AI page with a click on its entry in the side rail, and marks in the page's
// own clock (milliseconds after the click) when the workspace showed and when its badge
// said "open", or the failure's words. The page is watched by an observer rather than
// polled: a poll runs a script in the page, which costs the window processor time.
constexpr char kOpenPage[] = R"JS(
  const marks = { clicked: performance.now() };
  window.__aiMarks = marks;
  const look = () => {
    const badge = document.querySelector('[data-testid=gateway-status]');
    if (badge && marks.workspace === undefined) marks.workspace = performance.now() - marks.clicked;
    if (badge && badge.dataset.status === 'open') marks.open = performance.now() - marks.clicked;
    const failed = document.querySelector('[data-testid=ai-failed]');
    if (failed) marks.failed = failed.textContent;
    if (marks.open !== undefined || marks.failed !== undefined) {
      watch.disconnect();
      if (window.__aiWake) window.__aiWake();
    }
  };
  const watch = new MutationObserver(look);
  watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'] });
  document.querySelector('[data-testid=rail-automation]').click();
  return true;
)JS";

// Waits (at most ten seconds, under the driver's script limit) for the page to be
// connected or to fail; the marks so far.
constexpr char kWaitMarks[] = R"JS(
  const marks = window.__aiMarks;
  if (marks.open !== undefined || marks.failed !== undefined) return marks;
  return new Promise((resolve) => {
    window.__aiWake = () => resolve(marks);
    setTimeout(() => resolve(marks), 10000);
  });
)JS";

std::optional<std::string> runtime_file(const char* name) {
  auto dir = ar::vorlix_runtime_dir();
  if (!dir) return std::nullopt;
  return ar::read_runtime_file(*dir / name);
}

pid_t gateway_pid() {
  auto pid = runtime_file(ar::kPidFile);
  return pid ? static_cast<pid_t>(std::atoi(pid->c_str())) : 0;
}

// Leaves the AI page (its link to the gateway closes), then stops the gateway the app
// started: the next opening starts one again.
bool leave_and_stop(ts::WebDriver& driver) {
  driver.script("history.pushState({}, '', '/accounts'); dispatchEvent(new PopStateEvent('popstate'));");
  if (!ts::eventually([&] { return driver.path() == "/accounts" && !driver.shown(".ai-gate") &&
                                   !driver.shown("[data-testid=gateway-status]"); })) {
    return false;
  }
  (void)ar::shutdown_singleton({.clean_shutdown = std::chrono::seconds(60)});
  return gateway_pid() == 0 || ::kill(gateway_pid(), 0) != 0;
}

struct PageOpen {
  double seconds = 0;
  double to_process = 0;   // opening → the gateway process started
  double to_ready = 0;     // → it accepted its token (openclaw.pid written)
  double to_workspace = 0; // → the workspace shown, connecting
  double window_cpu = 0;   // the program, its web processes, the driver, the X server
  double gateway_cpu = 0;  // the gateway the app started
};

double seconds_between(Wall::time_point a, Wall::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Clicks the AI entry of the side rail; the time until the workspace is connected.
std::optional<PageOpen> open_page(ts::WebDriver& driver, std::string& failure) {
  const auto before = bench::descendants_cpu(::getpid());
  const auto start = Clock::now();
  const auto wall_start = Wall::now();
  if (auto opened = driver.script(kOpenPage); !opened) {
    failure = "the AI entry: " + opened.error().message;
    return std::nullopt;
  }
  while (seconds_since(start) < 600) {
    auto marks = driver.script(kWaitMarks);
    if (!marks) {
      failure = "the page: " + marks.error().message;
      return std::nullopt;
    }
    if (!marks->is_object()) continue;
    if (marks->contains("failed")) {
      failure = "failed: " + (*marks)["failed"].dump();
      return std::nullopt;
    }
    if (!marks->contains("open")) continue;
    const pid_t gateway = gateway_pid();
    PageOpen out{.seconds = (*marks)["open"].get<double>() / 1000};
    out.to_workspace = marks->value("workspace", 0.0) / 1000;
    const auto wall_end = wall_start + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(out.seconds));
    out.to_process = seconds_between(wall_start, bench::process_start(gateway).value_or(wall_end));
    out.to_ready = seconds_between(wall_start, bench::modified(ar::vorlix_runtime_dir().value() / ar::kPidFile).value_or(wall_end));
    out.gateway_cpu = gateway > 0 ? bench::tree_cpu(gateway) : 0;
    out.window_cpu = bench::cpu_used(before, bench::descendants_cpu(::getpid(), gateway));
    return out;
  }
  failure = "the workspace never connected";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return die("usage: ai_page_timing PROGRAM [ROUNDS]");
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The gateway's skill store address, never reached here (as in the gateway's own bench).
  ::setenv("VORLIX_CORE_PUBLIC_BASE_URL", "http://127.0.0.1:1", 1);

  ts::Xvfb display("1920x1080x24");
  if (!display.ok()) return die("no X server: " + display.error());
  ts::TempHome home;
  ts::TempDir work;
  // Over HTTPS: the native start sends the token only to an HTTPS base.
  ts::FrontCloud cloud({.tls = true});
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"e1", "Acme"}}, .scopes = {"launcher:seller:read", "platform:openclaw:read"}});
  if (auto err = bench::serve_gateway_runtime(cloud.http(), VORLIX_GATEWAY_PARTS_DIR, work.path()); !err.empty()) {
    return die(err);
  }
  vorlix::runtime::Pools pools({.io = 1, .blocking = 2});

  ts::WebDriverServer server({{"VORLIX_PRODUCTION_API_BASE", cloud.api()},
                              {"VORLIX_CLOUD_CA_FILE", cloud.http().ca_file()},
                              {"VORLIX_TEST_AUTOMATION", "1"},
                              {"NO_AT_BRIDGE", "1"}});
  if (!server.ready()) return die(server.error());
  ts::WebDriver driver(server.port());
  if (auto started = driver.start(program, Json::array(), true); !started) return die(started.error().message);
  if (auto signed_in = driver.password_sign_in("Acme", "ann", "pw-ann-1"); !signed_in) return die(signed_in.error().message);
  if (!ts::eventually([&] { return driver.shown("[data-testid=rail-automation]"); })) return die("no AI entry in the rail");

  std::string failure;
  auto first = open_page(driver, failure);
  if (!first) return die("first opening: " + failure);
  std::printf("first opening (download and install included): %.2f s\n", first->seconds);

  std::vector<double> page, to_process, to_ready, to_workspace, alone, window_cpu, page_gateway_cpu, alone_cpu, idle_cpu;
  for (int round = 1; round <= rounds; ++round) {
    if (!leave_and_stop(driver)) return die("the gateway did not stop");
    auto opened = open_page(driver, failure);
    if (!opened) return die("round " + std::to_string(round) + ": " + failure);
    // The gateway alone gets the user and token the page's gateway had.
    const auto user_key = ar::read_bound_user_key().value_or("");
    const auto token = runtime_file(ar::kTokenFile).value_or("");
    if (!leave_and_stop(driver)) return die("the gateway did not stop");
    const auto window_before = bench::descendants_cpu(::getpid());
    auto lone = bench::lone_gateway_start(user_key, token, pools.executors());
    // The window meanwhile, on the accounts page (the lone gateway has ended by now).
    const double window_idle = bench::cpu_used(window_before, bench::descendants_cpu(::getpid()));
    if (!lone) return die("round " + std::to_string(round) + ": the gateway alone never accepted its token");
    std::printf("round %d: page to connected %.2f s (to the gateway process %.2f s, to its ready %.2f s, to the "
                "workspace %.2f s; window's processor %.2f s, its gateway's %.2f s); gateway alone %.2f s (processor "
                "%.2f s; the window's on the accounts page meanwhile %.2f s)\n",
                round, opened->seconds, opened->to_process, opened->to_ready, opened->to_workspace, opened->window_cpu,
                opened->gateway_cpu, lone->seconds, lone->cpu, window_idle);
    page.push_back(opened->seconds);
    to_process.push_back(opened->to_process);
    to_ready.push_back(opened->to_ready);
    to_workspace.push_back(opened->to_workspace);
    idle_cpu.push_back(window_idle);
    window_cpu.push_back(opened->window_cpu);
    page_gateway_cpu.push_back(opened->gateway_cpu);
    alone.push_back(lone->seconds);
    alone_cpu.push_back(lone->cpu);
  }
  (void)leave_and_stop(driver);
  driver.stop();
  std::printf("median: page to connected %.2f s (to the gateway process %.2f s, to its ready %.2f s, to the workspace "
              "%.2f s; window's processor %.2f s, its gateway's %.2f s)\n",
              bench::median(page), bench::median(to_process), bench::median(to_ready), bench::median(to_workspace),
              bench::median(window_cpu), bench::median(page_gateway_cpu));
  std::printf("median: node openclaw.mjs gateway alone %.2f s (processor %.2f s; the window's meanwhile %.2f s)\n",
              bench::median(alone), bench::median(alone_cpu), bench::median(idle_cpu));
  std::printf("ratio page/alone: %.2f\n", bench::median(page) / bench::median(alone));
  return 0;
}
