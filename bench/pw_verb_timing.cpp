// One browser command's round trip through the Playwright command-line tool (the way
// the browser commands and the agent run) beside the same action over our DevTools
// client directly, against one headless chromium and one fixture page, in the same run
// and interleaved so both see the same machine load. The action reads an element's
// text (browser.get_text "#h"); the direct side connects to the page, evaluates the
// same read and closes, as a one-shot caller would.
//
//   pw_verb_timing [ROUNDS=20]
//
// Prints each side's median and the tool's ratio to the direct read.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/cdp/session.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace asio = boost::asio;
namespace cdp = vorlix::cdp;
namespace cr = vorlix::command_registry;
namespace pw_cli = vorlix::playwright_runner::pw_cli;
namespace pw_verbs = vorlix::playwright_runner::pw_verbs;
namespace ts = vorlix::testsupport;
using vorlix::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><title>Orders</title></head><body><h1 id=\"h\">Order 42 shipped</h1></body></html>";
constexpr char kExpected[] = "Order 42 shipped";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The command through the tool; its value, or the error text.
std::optional<cr::CommandResult> verb(const pw_cli::Runner& runner, const std::string& name, Json args) {
  return ts::block_on(pw_verbs::pw_try(runner, name, cr::CommandCtx{"acct", "", "", ""}, std::move(args)));
}

// Connect to the page, read the element's text, close.
asio::awaitable<std::optional<std::string>> direct_read(std::string page_ws) {
  auto session = co_await cdp::open_session(ts::run_time().blocking, page_ws);
  if (!session) co_return std::nullopt;
  auto value = co_await cdp::cdp_eval(*session, "document.querySelector(\"#h\").innerText");
  co_await cdp::close(std::move(*session));
  if (!value || !value->is_string()) co_return std::nullopt;
  co_return value->get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  ts::TempHome home;
  ts::TempDir temp;
  // The account's record as the desktop program writes it (the tool asks it to vouch).
  std::filesystem::create_directories(home.path() / ".vorlix");
  std::ofstream(home.path() / ".vorlix" / "state.json")
      << Json{{"acct", {{"accountId", "acct"}, {"runtimeApp", "seller"}}}}.dump();
  ::setenv("VORLIX_PLAYWRIGHT_CLI", VORLIX_PLAYWRIGHT_CLI_JS, 1);
  ::setenv("VORLIX_PW_TIMEOUT_SECS", "120", 1);
  ts::Chromium browser;
  if (!browser.ok()) {
    std::fprintf(stderr, "pw_verb_timing: %s\n", browser.error().c_str());
    return 1;
  }
  ts::FakeCloud pages;
  ts::Reply page{200, kPage};
  page.headers = {{"content-type", "text/html"}};
  pages.on("GET", "/orders.html", page);

  pw_cli::Runner runner;
  runner.rt = ts::run_time();
  runner.temp_root = temp.path();
  runner.attest = [url = browser.browser_ws()](std::string, std::string account) -> asio::awaitable<cr::CommandResult> {
    co_return Json{{"accountId", account}, {"cdpUrl", url}};
  };

  // The tool attaches and opens the page; the direct side reads the same tab.
  auto opened = verb(runner, "browser.navigate", Json{{"url", pages.base() + "/orders.html"}});
  if (!opened || !*opened) {
    std::fprintf(stderr, "pw_verb_timing: navigate failed: %s\n", opened ? opened->error().message.c_str() : "not a command");
    return 1;
  }
  auto page_ws = ts::block_on(cdp::resolve_cdp_ws_url(ts::run_time().blocking, browser.base()));
  if (!page_ws || ts::block_on(direct_read(*page_ws)) != std::optional<std::string>(kExpected)) {
    std::fprintf(stderr, "pw_verb_timing: the page was not found over DevTools\n");
    ts::block_on(pw_cli::end_session(runner, *pw_cli::runtime_session(browser.browser_ws())));
    return 1;
  }

  const Json read_args = {{"selector", "#h"}};
  const Json expected = {{"result", kExpected}};
  std::vector<double> tool, direct;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto value = verb(runner, "browser.get_text", read_args);
    if (value && *value && **value == expected) {
      tool.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    } else {
      std::fprintf(stderr, "tool read failed: %s\n", value && !*value ? value->error().message.c_str() : "unexpected value");
    }
    start = Clock::now();
    if (ts::block_on(direct_read(*page_ws)) == std::optional<std::string>(kExpected)) {
      direct.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    } else {
      std::fprintf(stderr, "direct read failed\n");
    }
  }
  ts::block_on(pw_cli::end_session(runner, *pw_cli::runtime_session(browser.browser_ws())));

  const double t = median(tool), d = median(direct);
  std::printf("rounds: %d (tool %zu, direct %zu completed)\n", rounds, tool.size(), direct.size());
  std::printf("browser.get_text through the Playwright tool:   median %8.2f ms  (%.0fx direct)\n", t * 1e3,
              d > 0 ? t / d : 0);
  std::printf("the same read over the DevTools client:         median %8.2f ms\n", d * 1e3);
  return tool.empty() || direct.empty() ? 1 : 0;
}
