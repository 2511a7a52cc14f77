// Click to running from the accounts page, for one account and for ten launched
// together (ten clicks, each launch on its own as the page runs them), beside the native
// "launch_browser" alone called through the same window's bridge with the same
// parameters, in the same run and interleaved. The real program under WebKitGTK's
// WebDriver on a private X server, the loopback front-end cloud, Debian's chromium.
//
//   account_launch_timing PROGRAM [ROUNDS=3]
//
// "page": from the click(s) until every launched row shows its browser's pid (preflight,
// launch package, heartbeat, installed extensions, the native launch, the result shown).
// "native": from the bridge call(s) until every launch_browser answered. Prints each
// round and the medians.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"

namespace fs = std::filesystem;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAccounts = 10;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int die(const std::string& why) {
  std::fprintf(stderr, "account_launch_timing: %s\n", why.c_str());
  return 1;
}

std::string id_of(int i) { return "a" + std::to_string(i); }


// How many of the first `n` rows hold an element matching `inner` (with `text` at the start, when given).
int rows_with(ts::WebDriver& driver, int n, const std::string& inner, const std::string& text = "") {
  auto count = driver.script(
      "const [n, inner, text] = arguments; let c = 0; for (let i = 1; i <= n; i++) {"
      "  const e = document.querySelector(`[data-testid=account-row][data-account=a${i}] ${inner}`);"
      "  if (e && e.textContent.startsWith(text)) c++; } return c;",
      Json::array({n, inner, text}));
  return count && count->is_number() ? count->get<int>() : -1;
}

int running_rows(ts::WebDriver& driver, int n) { return rows_with(driver, n, "[data-testid=running-state]", "运行中"); }
int launch_buttons(ts::WebDriver& driver, int n) { return rows_with(driver, n, "[data-testid=launch-browser]"); }

// Clicks the launch buttons of the first `n` rows at once; time until all run.
double page_launch(ts::WebDriver& driver, int n) {
  if (!ts::eventually([&] { return launch_buttons(driver, n) == n; })) return -1;
  const auto start = Clock::now();
  driver.script(
      "for (let i = 1; i <= arguments[0]; i++)"
      "  document.querySelector(`[data-testid=account-row][data-account=a${i}] [data-testid=launch-browser]`).click();",
      Json::array({n}));
  while (ms_since(start) < 180'000) {
    if (running_rows(driver, n) == n) return ms_since(start);
  }
  return -1;
}

bool page_stop(ts::WebDriver& driver, int n) {
  driver.script(
      "for (let i = 1; i <= arguments[0]; i++) {"
      "  const b = document.querySelector(`[data-testid=account-row][data-account=a${i}] [data-testid=stop-browser]`);"
      "  if (b) b.click(); }",
      Json::array({n}));
  return ts::eventually([&] { return running_rows(driver, n) == 0; }, std::chrono::seconds(180));
}

// The native launch alone: the launch package fetched first (not timed), then n
// launch_browser calls at once through the bridge; the time until all answered.
double native_launch(ts::WebDriver& driver, int n, const std::string& api) {
  auto took = driver.script(R"JS(
    const [n, api] = arguments;
    const token = JSON.parse(sessionStorage.getItem('vorlix_tokens')).accessToken;
    const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${token}`, 'X-Enterprise-Id': 'e1' };
    const ipc = window.__VORLIX_IPC__;
    return (async () => {
      const all = [];
      for (let i = 1; i <= n; i++) {
        const pkg = await (await fetch(`${api}/browser-profiles/p-a${i}/launch`, { method: 'POST', headers, body: '{}' })).json();
        all.push({ accountId: `a${i}`, profileId: `p-a${i}`, fingerprintConfig: {}, apiBase: api, apiToken: token,
                   enterpriseId: 'e1', marketExtensions: [], installedExtensions: [], browserKind: pkg.browserKind,
                   accountDisplayName: pkg.accountDisplayName, lockHomeTab: false, temporary: false, manualLogin: false,
                   launchSession: pkg.launchSession });
      }
      const start = performance.now();
      const results = await Promise.allSettled(all.map((params) => ipc.invoke('launch_browser', { params })));
      const took = performance.now() - start;
      const failed = results.filter((r) => r.status === 'rejected').map((r) => String(r.reason?.message ?? r.reason));
      return failed.length ? failed.join(' | ') : took;
    })();
  )JS",
                            Json::array({n, api}));
  if (took && took->is_string()) std::fprintf(stderr, "account_launch_timing: refused: %s\n", took->get<std::string>().c_str());
  return took && took->is_number() ? took->get<double>() : -1;
}

bool native_stop(ts::WebDriver& driver, int n) {
  auto done = driver.script(
      "const ipc = window.__VORLIX_IPC__; const all = [];"
      "for (let i = 1; i <= arguments[0]; i++) all.push(ipc.invoke('terminate_browser_agent', { accountId: `a${i}` }));"
      "return Promise.all(all).then(() => true);",
      Json::array({n}));
  return done && done->is_boolean() && done->get<bool>();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return die("usage: account_launch_timing PROGRAM [ROUNDS]");
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  ts::Xvfb display("1920x1080x24");
  if (!display.ok()) return die("no X server: " + display.error());
  ts::TempHome home;
  ts::TempDir bin;
  ts::FrontCloud cloud;
  // The claim cloud's receipts name the organisation "e1" and the profiles "p-<account>".
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"e1", "Acme"}}, .scopes = {"launcher:seller:read", "shop:account:read"}});
  Json shops = Json::array();
  for (int i = 1; i <= kAccounts; ++i) {
    shops.push_back(Json{{"id", id_of(i)},
                         {"name", "Store " + std::to_string(i)},
                         {"loginUsername", "store" + std::to_string(i) + "@example.test"},
                         {"browserProfileId", "p-" + id_of(i)}});
  }
  cloud.accounts().control("shops", Json{{"shops", shops}});

  ts::WebDriverServer server({{"VORLIX_PRODUCTION_API_BASE", cloud.api()},
                              {"VORLIX_TEST_AUTOMATION", "1"},
                              {"NO_AT_BRIDGE", "1"},
                              {"VORLIX_BROWSER_PATH", ts::headless_wrapper(bin.path()).string()}});
  if (!server.ready()) return die(server.error());
  ts::WebDriver driver(server.port());
  if (auto started = driver.start(program); !started) return die(started.error().message);
  if (auto signed_in = driver.password_sign_in("Acme", "ann", "pw-ann-1"); !signed_in) return die(signed_in.error().message);
  if (!ts::eventually([&] { return driver.path() == "/accounts" && launch_buttons(driver, kAccounts) == kAccounts; })) {
    return die("no account list");
  }

  std::vector<double> page_one, native_one, page_ten, native_ten;
  for (int round = 1; round <= rounds; ++round) {
    const double p1 = page_launch(driver, 1);
    if (p1 < 0 || !page_stop(driver, 1)) return die("page launch of one account");
    const double n1 = native_launch(driver, 1, cloud.api());
    if (n1 < 0 || !native_stop(driver, 1)) return die("native launch of one account");
    const double p10 = page_launch(driver, kAccounts);
    if (p10 < 0 || !page_stop(driver, kAccounts)) {
      auto rows = driver.script(
          "return [...document.querySelectorAll('[data-testid=account-row]')].map(r => r.textContent).join(' | ') + ' || ' +"
          " [...document.querySelectorAll('.mantine-Notification-root')].map(n => n.textContent).join(' | ');");
      return die("page launch of ten accounts: " + (rows ? rows->dump() : std::string("?")));
    }
    const double n10 = native_launch(driver, kAccounts, cloud.api());
    if (n10 < 0 || !native_stop(driver, kAccounts)) return die("native launch of ten accounts");
    std::printf("round %d: one account page %.0f ms, native %.0f ms; ten accounts page %.0f ms, native %.0f ms\n", round,
                p1, n1, p10, n10);
    page_one.push_back(p1);
    native_one.push_back(n1);
    page_ten.push_back(p10);
    native_ten.push_back(n10);
  }
  driver.stop();
  std::printf("click to running over %d rounds (medians): one account %.0f ms (native launch_browser alone %.0f ms); "
              "ten together %.0f ms (native alone %.0f ms)\n",
              rounds, median(page_one), median(native_one), median(page_ten), median(native_ten));
  return 0;
}
