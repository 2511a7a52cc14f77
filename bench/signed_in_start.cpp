// The program's start until a signed-in user sees the shell, beside the start until its
// window is up, both through WebKitGTK's WebDriver on a private X server and against
// the loopback front-end cloud. A first run signs in with a password (registering the
// device); every later run is a restart of a signed-in user: the session comes from the
// native store.
//
//   signed_in_start PROGRAM [RUNS=7]
//
// For each restart: "window" is the time until the driver holds the program's window
// (program started, web view made, its page loading); "shell" is the time until the
// signed-in shell shows the accounts page. Prints each run and the medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"

namespace ts = vorlix::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

bool shell_shown(ts::WebDriver& driver) {
  return driver.path() == "/accounts" && driver.shown("[data-testid=side-panel]") &&
         driver.shown("[data-testid=page-title]");
}

int die(const std::string& why) {
  std::fprintf(stderr, "signed_in_start: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return die("usage: signed_in_start PROGRAM [RUNS]");
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  ts::Xvfb display("1920x1080x24");
  if (!display.ok()) return die("no X server: " + display.error());
  ts::TempHome home;
  ts::FrontCloud cloud;
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"org-acme", "Acme 贸易"}},
                  .scopes = {"launcher:seller:read", "shop:account:read", "shop:share:read", "shared:eip:read"}});

  ts::WebDriverServer server(
      {{"VORLIX_PRODUCTION_API_BASE", cloud.api()}, {"VORLIX_TEST_AUTOMATION", "1"}, {"NO_AT_BRIDGE", "1"}});
  if (!server.ready()) return die(server.error());
  ts::WebDriver driver(server.port());

  // The first start signs in and registers the device.
  const auto first = Clock::now();
  if (auto started = driver.start(program); !started) return die(started.error().message);
  if (!ts::eventually([&] { return driver.shown("input[name=company]"); })) return die("no sign-in page");
  const double login_shown = ms_since(first);
  if (!driver.type("input[name=company]", "Acme") || !driver.type("input[name=username]", "ann") ||
      !driver.type("input[name=password]", "pw-ann-1") || !driver.click("[data-testid=login-submit]")) {
    return die("sign-in form");
  }
  if (!ts::eventually([&] { return shell_shown(driver); })) return die("no shell after signing in");
  driver.stop();
  std::printf("first start: sign-in page after %.0f ms\n", login_shown);

  std::vector<double> windows, shells;
  for (int i = 1; i <= runs; ++i) {
    const auto start = Clock::now();
    if (auto started = driver.start(program); !started) return die(started.error().message);
    const double window = ms_since(start);
    // Polled without a pause: each check is a round trip to the page.
    double shell = -1;
    while (ms_since(start) < 60'000) {
      if (shell_shown(driver)) {
        shell = ms_since(start);
        break;
      }
    }
    driver.stop();
    if (shell < 0) return die("run " + std::to_string(i) + ": the shell never showed");
    std::printf("run %d: window %.0f ms, signed-in shell %.0f ms\n", i, window, shell);
    windows.push_back(window);
    shells.push_back(shell);
  }
  const double w = median(windows), s = median(shells);
  std::printf("restart of a signed-in user over %d runs: window up median %.0f ms, signed-in shell median %.0f ms "
              "(front end's share %.0f ms)\n",
              runs, w, s, s - w);
  return 0;
}
