// Many accounts launched at the same moment, each into a real headless chromium: every
// launch must end with its own browser on a DevTools port of its own, proven to be the
// child it started, and nothing of one launch may be taken for another's.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/launch/services.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"
#include "vorlix/testsupport/webdriver.h"

namespace vorlix::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Reply;

class ConcurrentStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BROWSER_KIND");
    if (!fs::exists(testsupport::chromium_binary())) GTEST_SKIP() << "no chromium";
    cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1"})"));
    cloud.fake.on_prefix("GET", "/api/v1/browser-states/", [](const testsupport::Recorded&) {
      return Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})");
    });
  }

  BrowserLaunchParams params(const std::string& account) const {
    BrowserLaunchParams p;
    p.account_id = account;
    p.profile_id = "p-" + account;
    p.api_base = cloud.api();
    p.api_token = token;
    p.launched_by = "seller";
    p.network_mode = "direct";
    p.binary_path = wrapper.string();
    return p;
  }

  // Every account's launch started at once on the run time; their results in order.
  // The browsers that started are killed when the test ends, whatever happened.
  std::vector<LaunchOutcome<BrowserLaunchResult>> launch_all(const std::vector<std::string>& accounts,
                                                      std::optional<std::uint16_t> preferred = std::nullopt) {
    auto rt = testsupport::run_time();
    LaunchEnv env{rt, data.path()};
    env.services = &services;
    // A loaded machine may take long to start ten browsers; the product's own 15 s
    // readiness limit is not what this test is about.
    env.timings.ready_limit = 120s;
    env.timings.port_free = port_free;
    std::vector<std::future<LaunchOutcome<BrowserLaunchResult>>> pending;
    for (const auto& account : accounts) {
      auto p = params(account);
      if (preferred) p.preferred_cdp_port = *preferred;
      // Each launch on a strand of its own, as the app runs them.
      pending.push_back(boost::asio::co_spawn(boost::asio::make_strand(rt.io),
                                              launch_browser_with_extensions(env, std::move(p)),
                                              boost::asio::use_future));
    }
    std::vector<LaunchOutcome<BrowserLaunchResult>> out;
    for (auto& f : pending) {
      if (f.wait_for(600s) != std::future_status::ready) {
        out.push_back(launch_fail(LaunchError::Step::request, LaunchError::Kind::unavailable, "launch never ended"));
        continue;
      }
      out.push_back(f.get());
      if (out.back()) started.push_back(static_cast<pid_t>(out.back()->pid));
    }
    return out;
  }

  // Each launch ended with a browser of its own: its own port and pid, answering there
  // and proven to be that pid, and recorded so in the registry.
  void expect_own_browsers(const std::vector<std::string>& accounts,
                           const std::vector<LaunchOutcome<BrowserLaunchResult>>& results) {
    std::set<std::uint16_t> ports;
    std::set<std::uint32_t> pids;
    auto rt = testsupport::run_time();
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      ASSERT_TRUE(r) << accounts[i] << ": " << r.error().message;
      EXPECT_TRUE(ports.insert(r->cdp_port).second) << accounts[i] << " shares port " << r->cdp_port;
      EXPECT_TRUE(pids.insert(r->pid).second) << accounts[i] << " shares pid " << r->pid;
      auto instance = testsupport::block_on(
          cdp::BrowserInstance::capture(rt.blocking, {}, "127.0.0.1:" + std::to_string(r->cdp_port)));
      ASSERT_TRUE(instance) << accounts[i] << ": " << instance.error().message();
      EXPECT_EQ(instance->ws_endpoint(), r->cdp_url) << accounts[i];
      auto proven = testsupport::block_on(instance->verify_process(rt.blocking, r->pid));
      EXPECT_TRUE(proven) << accounts[i] << ": " << (proven ? "" : proven.error().message());
      auto entry = browser_registry::get_browser_state(accounts[i]);
      ASSERT_TRUE(entry) << accounts[i];
      EXPECT_EQ(entry->pid, r->pid);
      EXPECT_EQ(entry->cdp_port, r->cdp_port);
    }
  }

  // The browsers end; their monitors clear the registry and give the claims back.
  void end_all(const std::vector<std::string>& accounts) {
    for (pid_t pid : std::exchange(started, {})) ::kill(pid, SIGKILL);
    for (const auto& account : accounts) {
      EXPECT_TRUE(testsupport::eventually([&] { return !browser_registry::get_browser_state(account); }, 120s))
          << account;
      EXPECT_TRUE(testsupport::eventually([&] { return !cloud.account(account).holder.has_value(); }, 120s))
          << account;
    }
  }

  void TearDown() override {
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }

  testsupport::TempHome home;
  testsupport::TempDir data;
  testsupport::TempDir bin;
  fs::path wrapper = testsupport::headless_wrapper(bin.path());
  testsupport::ClaimCloud cloud;
  std::string token = testsupport::unsigned_token("u1");
  sync_engine::Registry sync;
  LaunchServices services{sync, {}};
  std::function<bool(std::uint16_t)> port_free;  // empty: the real check
  std::vector<pid_t> started;
};

// As many launches at once as the machine can start side by side within the tests' limits:
// two per processor this process may run on, at least four (launches still overlap on a
// small machine) and at most ten.
int accounts_at_once() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int processors = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 2;
  return std::clamp(2 * processors, 4, 10);
}

std::vector<std::string> accounts_named(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(ConcurrentStart, ManyAccountsAtOnceEachGetTheirOwnProvenBrowser) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto accounts = accounts_named("r" + std::to_string(round) + "a", accounts_at_once());
    expect_own_browsers(accounts, launch_all(accounts));
    end_all(accounts);
  }
}

// Another program's browser takes the port between the check that found it free and
// the new browser's bind: the launches leave that browser alone and start on other ports.
TEST_F(ConcurrentStart, APortTakenAfterItsCheckIsLeftToItsOwnerAndTheLaunchesMoveOn) {
  testsupport::Chromium foreign;
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  const auto taken = static_cast<std::uint16_t>(foreign.port());
  port_free = [taken](std::uint16_t port) { return port == taken || browser_registry::is_port_free(port); };

  const auto accounts = accounts_named("f", accounts_at_once());
  auto results = launch_all(accounts, taken);  // every launch checks the taken port first
  expect_own_browsers(accounts, results);
  for (const auto& r : results) {
    if (r) {
      EXPECT_NE(r->cdp_port, taken);
    }
  }
  auto rt = testsupport::run_time();
  auto still = testsupport::block_on(cdp::BrowserInstance::capture(rt.blocking, {}, foreign.address()));
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->ws_endpoint(), foreign.browser_ws()) << "the other program's browser was touched";
  EXPECT_TRUE(testsupport::block_on(still->verify_process(rt.blocking, static_cast<std::uint32_t>(foreign.pid()))));
  end_all(accounts);
}

// The launch moved off the port another program's browser took; when that browser then
// ends, nothing of the account follows the first port or the first (killed) child: the
// account's sync stays open and uploads from the browser it started, and its monitor
// watches that browser.
TEST_F(ConcurrentStart, TheFirstPortsBrowserEndingLeavesTheMovedLaunchRunning) {
  std::optional<testsupport::Chromium> foreign;
  foreign.emplace();
  ASSERT_TRUE(foreign->ok()) << foreign->error();
  const auto taken = static_cast<std::uint16_t>(foreign->port());
  port_free = [taken](std::uint16_t port) { return port == taken || browser_registry::is_port_free(port); };

  const std::vector<std::string> accounts{"m0"};
  auto results = launch_all(accounts, taken);
  expect_own_browsers(accounts, results);
  ASSERT_TRUE(results[0]);
  const auto& launched = *results[0];
  ASSERT_NE(launched.cdp_port, taken);
  foreign.reset();  // killed and reaped

  auto co = sync.find("m0");
  ASSERT_TRUE(co);
  EXPECT_FALSE(co->is_closed());
  EXPECT_EQ(co->port(), launched.cdp_port);
  EXPECT_EQ(services.children.pid_of("m0"), launched.pid);
  auto instance = co->instance_copy();
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->ws_endpoint(), launched.cdp_url);

  // A cookie the browser takes now reaches the cloud through a sync pass.
  json::Json cookie = {{"name", "moved"}, {"value", "v1"}, {"domain", "127.0.0.1"}, {"path", "/"}};
  auto set = testsupport::block_on(
      testsupport::devtools_call(launched.cdp_url, "Storage.setCookies", {{"cookies", json::Json::array({cookie})}}));
  ASSERT_TRUE(set) << set.error().message;
  auto pass = testsupport::block_on(co->sync(true));
  ASSERT_TRUE(pass) << pass.error().message;
  bool uploaded = false;
  for (const auto& [key, c] : cloud.account("m0").cookies) uploaded |= c.value("name", "") == "moved";
  EXPECT_TRUE(uploaded) << "the cookie never reached the cloud";
  EXPECT_FALSE(co->is_closed());
  EXPECT_TRUE(browser_registry::get_browser_state("m0").has_value());

  // Only the end of the browser the launch handed over ends the account.
  end_all(accounts);
  EXPECT_TRUE(co->is_closed());
}

}  // namespace
}  // namespace vorlix::launch
