// Starts the tests' chromium with the switches the Vorlix launcher builds and checks
// that it answers on its DevTools port: the switch list is one a real browser accepts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support.h"
#include "vorlix/browser_launcher/factory.h"
#include "vorlix/http/client.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Chromium, AnswersOnItsDevToolsPortWithTheVorlixSwitches) {
  const fs::path browser = testsupport::chromium_binary();
  if (::access(browser.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << browser;
  testsupport::TempHome home;  // the browser's own caches land here, not in the user's home
  testing_support::ScopedEnv browser_path("VORLIX_BROWSER_PATH", browser.string());

  auto launcher = pick_launcher(BrowserKind::vorlix_browser, false);
  auto binary = launcher->ensure_binary(home.path() / "cache", cloud_client::Endpoint("http://127.0.0.1:1"), "", [](auto, auto) {});
  ASSERT_TRUE(binary) << binary.error().message;
  EXPECT_EQ(*binary, browser);

  LaunchSpec spec;
  spec.user_data_dir = home.path() / "user-data";
  spec.profile_id = "acct-1";
  spec.cdp_port = 0;  // the browser picks its port and writes it into the user-data directory
  spec.network_mode = "direct";
  spec.url_policy = json::Json::object();
  spec.fingerprint = FingerprintConfig{.fp_seed = "abc", .lang = "en-US", .timezone = "Asia/Tokyo", .cpu_cores = 4};
  auto policy = spec.write_url_policy_file();
  ASSERT_TRUE(policy) << policy.error().message;

  // The launcher's switches as they are; the test machine adds headless, no GPU and
  // (as root) no sandbox.
  testsupport::Chromium chromium({.switches = launcher->build_args(spec), .env = spec.process_envs()});
  ASSERT_TRUE(chromium.ok()) << chromium.error();

  http::Request request{.url = chromium.base() + "/json/version", .timeout = 10s, .max_body = http::BodyCap{8 << 20}};
  auto answer = http::send(request);
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->body : answer.error().message);
  auto version = json::parse(answer->body);
  ASSERT_TRUE(version) << answer->body;
  ASSERT_TRUE(version->contains("webSocketDebuggerUrl")) << answer->body;
  EXPECT_TRUE((*version)["webSocketDebuggerUrl"].get<std::string>().starts_with("ws://" + chromium.address() +
                                                                                "/devtools/browser/"))
      << answer->body;
}

}  // namespace
}  // namespace vorlix::browser_launcher
