// Starts Debian's chromium with the switches the Vorlix launcher builds and checks that
// it answers on its DevTools port: the switch list is one a real browser accepts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support.h"
#include "vorlix/browser_launcher/factory.h"
#include "vorlix/http/client.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

// A port the kernel just handed out on loopback, released for the browser to take.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Kills the browser's process group and reaps it, also when the test fails early.
struct Reaper {
  std::optional<process::Child> child;
  ~Reaper() {
    if (!child) return;
    (void)child->kill(SIGKILL, true);
    (void)child->wait();
  }
};

TEST(Chromium, AnswersOnItsDevToolsPortWithTheVorlixSwitches) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
  testsupport::TempHome home;  // the browser's own caches land here, not in the user's home
  testing_support::ScopedEnv browser_path("VORLIX_BROWSER_PATH", kChromium);

  auto launcher = pick_launcher(BrowserKind::vorlix_browser, false);
  auto binary = launcher->ensure_binary(home.path() / "cache", "http://127.0.0.1:1", "", [](auto, auto) {});
  ASSERT_TRUE(binary) << binary.error().message;
  EXPECT_EQ(*binary, fs::path(kChromium));

  LaunchSpec spec;
  spec.user_data_dir = home.path() / "user-data";
  spec.profile_id = "acct-1";
  spec.cdp_port = free_port();
  spec.network_mode = "direct";
  spec.url_policy = json::Json::object();
  spec.fingerprint = FingerprintConfig{.fp_seed = "abc", .lang = "en-US", .timezone = "Asia/Tokyo", .cpu_cores = 4};
  auto policy = spec.write_url_policy_file();
  ASSERT_TRUE(policy) << policy.error().message;

  auto args = launcher->build_args(spec);
  // Root needs --no-sandbox; there is no display and no GPU here.
  args.insert(args.end(), {"--headless=new", "--no-sandbox", "--disable-gpu"});
  process::Command command = process::command(*binary);
  command.args(args).stdout_(process::Stdio::null).stderr_(process::Stdio::null).new_process_group();
  for (const auto& [name, value] : spec.process_envs()) command.env(name, value);

  Reaper reaper;
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error().message;
  reaper.child = std::move(*child);

  const std::string port = std::to_string(spec.cdp_port);
  http::Request request{.url = "http://127.0.0.1:" + port + "/json/version"};
  request.timeout = 5s;
  request.connect_timeout = 2s;
  std::optional<http::Response> answer;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto exited = reaper.child->try_wait();
    ASSERT_TRUE(exited) << exited.error().message;
    ASSERT_FALSE(exited->has_value()) << "chromium ended early with status " << (*exited)->exit_code;
    if (auto reply = http::send(request); reply && reply->ok()) {
      answer = std::move(*reply);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answer) << "no answer on DevTools port " << port;
  auto version = json::parse(answer->body);
  ASSERT_TRUE(version) << answer->body;
  ASSERT_TRUE(version->contains("webSocketDebuggerUrl")) << answer->body;
  EXPECT_TRUE((*version)["webSocketDebuggerUrl"].get<std::string>().starts_with("ws://127.0.0.1:" + port +
                                                                                "/devtools/browser/"))
      << answer->body;
}

}  // namespace
}  // namespace vorlix::browser_launcher
