// The browser start: readiness of the DevTools port, the proxy probe, a launch with no
// DevTools port left, a browser that never gets ready, and the profile preparation a
// home page asks for. The launches run the engine against the loopback claim cloud with
// stand-in browser programs (shell scripts), so nothing here needs a real browser.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorlix/browser_registry/state.h"
#include "vorlix/launch/services.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"
#include "user_token.h"

namespace vorlix::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testsupport::block_on;
using testsupport::ClaimCloud;
using testsupport::Reply;
using test_support::user_token;
using Step = LaunchError::Step;
using Kind = LaunchError::Kind;

using testsupport::eventually;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// --- Readiness and the proxy probe, on their own ---

TEST(Readiness, ThePortIsReadyOnlyOnceItAnswersWithinTheLimit) {
  auto rt = testsupport::run_time();
  {
    testsupport::FakeCloud devtools;  // answers 503 and 500, then the version
    devtools.on_sequence("GET", "/json/version",
                         {Reply::json(503, "{}"), Reply::json(500, "{}"), Reply::json(200, R"({"Browser":"x"})")});
    EXPECT_TRUE(block_on(wait_for_cdp_ready(rt, static_cast<std::uint16_t>(devtools.port()), 60s, 20ms)));
    EXPECT_EQ(devtools.requests_to("/json/version").size(), 3u);
  }
  {
    testsupport::FakeCloud devtools;  // never a 2xx answer
    devtools.on("GET", "/json/version", Reply::json(500, "{}"));
    EXPECT_FALSE(block_on(wait_for_cdp_ready(rt, static_cast<std::uint16_t>(devtools.port()), 300ms, 20ms)));
  }
  // Nothing listening.
  EXPECT_FALSE(block_on(wait_for_cdp_ready(rt, static_cast<std::uint16_t>(testsupport::free_port()), 300ms, 20ms)));
  {
    testsupport::FakeCloud devtools;  // an answer that never comes is cut off by the limit
    devtools.on("GET", "/json/version", Reply{.hang = true});
    EXPECT_FALSE(block_on(wait_for_cdp_ready(rt, static_cast<std::uint16_t>(devtools.port()), 500ms, 20ms)));
  }
}

struct Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Connections that reached the listen queue (taken without waiting).
  int accepted() {
    acceptor.non_blocking(true);
    int n = 0;
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) return n;
      ++n;
    }
  }
};

browser_launcher::ProxyConfig proxy_at(std::uint16_t port) {
  browser_launcher::ProxyConfig p;
  p.host = "127.0.0.1";
  p.port = port;
  return p;
}

TEST(ProxyProbe, ConnectsOnlyWhenAProxyIsUsedAndGoesOnEitherWay) {
  // A listening proxy takes the connection at once and a closed port refuses it at once:
  // the connect limit is never what ends an attempt here.
  const LaunchTimings quick{.proxy_attempts = 3, .proxy_connect = 60s, .proxy_pause = 10ms};
  Listener proxy;

  testing::internal::CaptureStdout();
  EXPECT_TRUE(block_on(probe_proxy_ready(std::nullopt, "proxy", quick)));
  EXPECT_TRUE(block_on(probe_proxy_ready(proxy_at(proxy.port()), "direct", quick)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(proxy.accepted(), 0) << "direct mode made a connection";

  testing::internal::CaptureStdout();
  EXPECT_TRUE(block_on(probe_proxy_ready(proxy_at(proxy.port()), "proxy", quick)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[probe_proxy_ready] ok after 0 attempts: 127.0.0.1:" + std::to_string(proxy.port()) + "\n");
  EXPECT_EQ(proxy.accepted(), 1);

  const auto closed = static_cast<std::uint16_t>(testsupport::free_port());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(block_on(probe_proxy_ready(proxy_at(closed), "proxy", quick)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[probe_proxy_ready] timeout on 127.0.0.1:" + std::to_string(closed) + ", continuing anyway\n");
}

// --- Launches that stop at the start ---

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("BROWSER_KIND");
    cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1"})"));
    cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy",
                  Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})"));
  }
  // A stand-in browser: records its pid, then runs `body`.
  fs::path program(const std::string& body) {
    const fs::path script = bin.path() / "browser";
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << (bin.path() / "pid").string() << "\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }
  pid_t started_pid() const {
    std::ifstream in(bin.path() / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  BrowserLaunchParams params() const {
    BrowserLaunchParams p;
    p.account_id = "a1";
    p.profile_id = "p-a1";
    p.api_base = cloud.api();
    p.api_token = token;
    p.launched_by = "seller";
    p.network_mode = "direct";
    p.binary_path = (bin.path() / "browser").string();
    return p;
  }

  LaunchOutcome<BrowserLaunchResult> launch(BrowserLaunchParams p,
                                            std::optional<ExtensionSyncCallback> sync = std::nullopt) {
    LaunchEnv env{testsupport::run_time(), data.path()};
    env.services = &services;
    env.timings.ready_limit = 1500ms;
    env.timings.ready_retry = 50ms;
    auto bounded = runtime::with_timeout(launch_browser_with_extensions(env, std::move(p), std::move(sync)), 120s);
    auto r = block_on(std::move(bounded));
    if (!r) return launch_fail(Step::request, Kind::unavailable, "launch never ended");
    return std::move(*r);
  }

  static std::vector<std::uint16_t> every_port() {
    std::vector<std::uint16_t> all;
    for (int port = 9100; port <= 9999; ++port) all.push_back(static_cast<std::uint16_t>(port));
    return all;
  }

  testsupport::TempHome home;
  testsupport::TempDir data;
  testsupport::TempDir bin;
  ClaimCloud cloud;
  std::string token = user_token();
  sync_engine::Registry sync;
  LaunchServices services{sync, {}};
};

// The launch's first cloud calls end, whatever the cloud sends: a session reply that
// trickles or never ends, a lease check nobody answers.
TEST_F(Start, TheSessionAndLeaseCallsEndAtTheirLimitAndCap) {
  Reply trickle{.status = 200};
  trickle.pieces = std::vector<std::string>(200, " ");
  trickle.piece_gap = 500ms;
  Reply endless{.status = 200};
  endless.pieces = {std::string(64 * 1024, ' ')};
  endless.endless = true;
  struct Case {
    const char* name;
    Reply session;
    bool lease_silent;
    std::string error_start;
  };
  const Case cases[] = {
      {"a session reply that trickles", trickle, false, "无法连接 Seller API: "},
      {"a session reply that never ends", endless, false, "Session 响应解析失败: "},
      {"a lease check nobody answers", Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"), true, "无法验证启动租约"},
  };
  program("sleep 60");
  for (const auto& c : cases) {
    cloud.fake.on("POST", "/api/v1/browser-sessions", c.session);
    if (c.lease_silent) cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply{.hang = true});
    LaunchEnv env{testsupport::run_time(), data.path()};
    env.services = &services;
    env.timings.session_request_limit = 1s;
    auto bounded = runtime::with_timeout(launch_browser_with_extensions(env, params()), 120s);
    auto launched = block_on(std::move(bounded));
    ASSERT_TRUE(launched) << c.name << ": the launch never ended";
    ASSERT_FALSE(*launched) << c.name;
    EXPECT_TRUE(launched->error().message.starts_with(c.error_start)) << c.name << ": " << launched->error().message;
  }
  EXPECT_EQ(started_pid(), 0) << "no browser started";
}

TEST_F(Start, WithEveryDevToolsPortTakenNothingStartsAndTheStartLockIsFreeAgain) {
  program("echo started > " + (bin.path() / "ran").string() + "\nexec sleep 600");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second would wait forever on a lock left held
    // The first attempt's claim end goes out after it returned; the cloud refuses a new
    // claim until it has arrived.
    ASSERT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); }));
    auto p = params();
    p.used_cdp_ports = every_port();
    auto result = launch(std::move(p));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "没有可用 CDP 端口（9100-9999 均已占用）");
  }
  EXPECT_FALSE(fs::exists(bin.path() / "ran")) << "a browser was started";
  EXPECT_FALSE(browser_registry::get_browser_state("a1"));
  auto co = sync.find("a1");
  ASSERT_TRUE(co);
  EXPECT_TRUE(co->is_closed());
  EXPECT_EQ(co->status().error, "启动未完成，尚未确认会话恢复，请重试");
}

TEST_F(Start, ABrowserThatNeverAnswersIsKilledAndReaped) {
  program("exec sleep 600");
  auto result = launch(params());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "浏览器未就绪，无法确认会话恢复，请重新启动");
  const pid_t pid = started_pid();
  ASSERT_GT(pid, 0) << "the program never ran";
  EXPECT_FALSE(alive(pid)) << "left running (or unreaped)";
  EXPECT_FALSE(browser_registry::get_browser_state("a1"));
  auto co = sync.find("a1");
  ASSERT_TRUE(co);
  EXPECT_TRUE(co->is_closed());
  // The claim was given back.
  EXPECT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); }));
}

// A launch stopped after its browser started undoes everything it made: the browser
// killed, the local server that browser was given closed, the coordinator closed, the
// claim given back and the temporary profile removed.
TEST_F(Start, ATemporaryLaunchThatStopsUndoesWhatItMade) {
  const fs::path args = bin.path() / "args";
  program("printf '%s\\n' \"$@\" > " + args.string() + "\nexec sleep 600");
  auto p = params();
  p.temporary = true;
  auto result = launch(std::move(p));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "浏览器未就绪，无法确认会话恢复，请重新启动");
  EXPECT_FALSE(alive(started_pid())) << "left running (or unreaped)";

  std::optional<fs::path> user_data;
  std::optional<std::uint16_t> local_port;
  std::ifstream in(args);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("--user-data-dir=")) user_data = line.substr(std::string_view("--user-data-dir=").size());
    if (line.starts_with("--vorlix-port=")) {
      local_port = static_cast<std::uint16_t>(std::stoi(line.substr(std::string_view("--vorlix-port=").size())));
    }
  }
  ASSERT_TRUE(user_data) << "the browser was given no user-data directory";
  EXPECT_EQ(user_data->parent_path(), data.path() / "temporary-profiles");
  EXPECT_FALSE(fs::exists(*user_data)) << "the temporary profile was left";
  ASSERT_TRUE(local_port) << "the browser was given no local server";
  auto accepts = [port = *local_port] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  };
  EXPECT_TRUE(eventually([&] { return !accepts(); })) << "the local server still listens";
  auto co = sync.find("a1");
  ASSERT_TRUE(co);
  EXPECT_TRUE(co->is_closed());
  EXPECT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); })) << "the claim was kept";
  EXPECT_FALSE(browser_registry::get_browser_state("a1"));
}

// Each step that stops a launch tells the caller which step it was and the kind its own
// library gave, beside the sentence the user sees; nothing of it is left to the words.
TEST_F(Start, EachStepsFailureReachesTheCallerWithItsStepAndKind) {
  using access_policy::StatePolicyError;
  using account_claim::SyncErrc;
  using cloud_client::CloudErrc;
  using Arrange = std::function<void(BrowserLaunchParams&, std::optional<ExtensionSyncCallback>&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    Step step;
    Kind kind;
    LaunchError::Cause cause;
    std::string text;  // the whole sentence, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"the cloud refuses the browser session",
       [&](auto&, auto&) { cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(503, R"({"code":"DOWN"})")); },
       Step::session, Kind::cloud, CloudErrc::server, "Session 创建失败: ", true},
      {"a given launch session without an id", [](auto& p, auto&) { p.launch_session = Json{{"id", ""}}; },
       Step::session, Kind::lease_missing, std::monostate{}, "启动租约缺失"},
      {"the cloud no longer grants the lease",
       [&](auto&, auto&) {
         cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
         cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply::json(410, "{}"));
       },
       Step::session, Kind::lease_expired, CloudErrc::rejected, "启动租约已失效，请重新启动"},
      {"an account id that cannot name a directory", [](auto& p, auto&) { p.account_id = "a.1"; }, Step::claim,
       Kind::refused, std::monostate{}, "账号环境标识无效"},
      {"the claim refused: the account is paused",
       [&](auto&, auto&) { cloud.refuse("acquire", Reply::json(409, R"({"code":"ACCOUNT_SYNC_PAUSED"})")); },
       Step::claim, Kind::claim, SyncErrc::paused, "管理员已暂停账号同步"},
      {"the extensions cannot be made ready",
       [](auto&, auto& sync) {
         sync = [](fs::path) -> boost::asio::awaitable<Result<std::vector<ExtensionPair>>> {
           co_return vorlix::fail("插件下载失败: 网络中断");
         };
       },
       Step::profile, Kind::extensions, std::monostate{}, "插件下载失败: 网络中断"},
      {"the state policy refused",
       [&](auto&, auto&) {
         cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy", Reply::json(503, "{}"));
       },
       Step::policy, Kind::policy, StatePolicyError::Kind::refused, "账号状态授权被拒绝 (503 Service Unavailable)"},
      {"every DevTools port taken", [](auto& p, auto&) { p.used_cdp_ports = every_port(); }, Step::process,
       Kind::no_port, std::monostate{}, "没有可用 CDP 端口（9100-9999 均已占用）"},
      {"a browser binary that cannot be run",
       [&](auto& p, auto&) { p.binary_path = (bin.path() / "absent").string(); }, Step::process, Kind::spawn,
       std::monostate{}, "启动浏览器失败 (kind=vorlix_browser): ", true},
      {"a browser that never answers", [](auto&, auto&) {}, Step::readiness, Kind::not_ready, std::monostate{},
       "浏览器未就绪，无法确认会话恢复，请重新启动"},
  };
  program("exec sleep 600");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last launch's claim end goes out after it returned.
    ASSERT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); }));
    SetUp();
    cloud.refuse("acquire", std::nullopt);
    auto p = params();
    std::optional<ExtensionSyncCallback> sync;
    c.arrange(p, sync);
    auto result = launch(std::move(p), std::move(sync));
    ASSERT_FALSE(result);
    const LaunchError& e = result.error();
    if (c.prefix) {
      EXPECT_TRUE(e.message.starts_with(c.text)) << e.message;
    } else {
      EXPECT_EQ(e.message, c.text);
    }
    EXPECT_EQ(e.step, c.step);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.cause, c.cause);
  }
  EXPECT_FALSE(browser_registry::get_browser_state("a1"));
}

// Step 13 runs only with a home page: stale singleton files of a crashed browser go, and
// so does the session it would restore over the home page. The launch is then stopped
// at the port choice, before anything starts.
TEST_F(Start, AHomePagePreparesTheProfileAndNothingElseDoes) {
  program("exec sleep 600");
  const std::vector<std::string> singletons = {"SingletonLock", "SingletonSocket", "SingletonCookie"};
  const std::vector<std::string> sessions = {"Current Session", "Current Tabs", "Last Session", "Last Tabs"};
  for (const bool home_page : {false, true}) {
    SCOPED_TRACE(home_page ? "with a home page" : "without a home page");
    if (auto co = sync.find("a1")) co->closed();
    ASSERT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); }));
    std::optional<fs::path> user_data;
    // The extension sync is handed the user-data directory before the preparation runs.
    ExtensionSyncCallback plant = [&](fs::path dir) -> boost::asio::awaitable<Result<std::vector<ExtensionPair>>> {
      user_data = dir;
      const fs::path profile = dir / "Profile_p-a1";
      fs::create_directories(profile);
      for (const auto& n : singletons) std::ofstream(dir / n) << "x";
      for (const auto& n : sessions) std::ofstream(profile / n) << "x";
      std::ofstream(profile / "Preferences") << "{}";
      co_return std::vector<ExtensionPair>{};
    };
    auto p = params();
    p.used_cdp_ports = every_port();
    if (home_page) p.home_page_url = "https://sellercentral.example/home";
    auto result = launch(std::move(p), plant);
    ASSERT_FALSE(result);
    ASSERT_TRUE(user_data);
    for (const auto& n : singletons) EXPECT_EQ(fs::exists(*user_data / n), !home_page) << n;
    for (const auto& n : sessions) EXPECT_EQ(fs::exists(*user_data / "Profile_p-a1" / n), !home_page) << n;
    EXPECT_TRUE(fs::exists(*user_data / "Profile_p-a1" / "Preferences")) << "only the session files go";
  }
}

// Without a planted profile, the home page's profile directory is made, and only for the user.
TEST_F(Start, TheHomePageProfileDirectoryIsPrivate) {
  program("exec sleep 600");
  auto p = params();
  p.used_cdp_ports = every_port();
  p.home_page_url = "https://sellercentral.example/home";
  std::optional<fs::path> user_data;
  ExtensionSyncCallback note = [&](fs::path dir) -> boost::asio::awaitable<Result<std::vector<ExtensionPair>>> {
    user_data = dir;
    co_return std::vector<ExtensionPair>{};
  };
  ASSERT_FALSE(launch(std::move(p), note));
  ASSERT_TRUE(user_data);
  struct stat st {};
  ASSERT_EQ(::stat((*user_data / "Profile_p-a1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(user_data->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the user-data directory is open to others";
}

// The browser's process proof and the account directory's owner check run side by side;
// a failure of either ends the launch with its own text, the proof's first when both
// fail. The stand-in removes the owner mark while a real browser starts.
TEST_F(Start, TheProcessProofAndTheOwnerCheckAreToldInTheirOrder) {
  const fs::path chromium = testsupport::headless_wrapper(bin.path());
  const fs::path stranger_pid = bin.path() / "stranger.pid";
  const std::string unmark = "find " + data.path().string() + " -name " + std::string(account_claim::kOwnerFile) + " -delete";
  struct Case {
    std::string name;
    std::string body;
    std::string text;
    Step step;
    LaunchError::Cause cause;
  };
  const Case cases[] = {
      {"the owner mark gone", unmark + "\nexec " + chromium.string() + " \"$@\"", "账号目录归属标记缺失", Step::claim,
       account_claim::SyncErrc::binding_lost},
      {"the owner mark gone and another process answering on the port",
       unmark + "\n" + chromium.string() + " \"$@\" &\necho $! > " + stranger_pid.string() + "\nwait",
       "浏览器调试端口属于其他进程，已停止账号启动", Step::process, cdp::CdpErrc::process_foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program(c.body);
    LaunchEnv env{testsupport::run_time(), data.path()};
    env.services = &services;
    env.timings.ready_limit = 60s;
    env.timings.ready_retry = 50ms;
    auto bounded = runtime::with_timeout(launch_browser_with_extensions(env, params()), 180s);
    auto result = block_on(std::move(bounded));
    std::ifstream in(stranger_pid);
    pid_t stranger = 0;
    if (in >> stranger && stranger > 0) ::kill(stranger, SIGKILL);
    fs::remove(stranger_pid);
    ASSERT_TRUE(result) << "the launch never ended";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, c.text);
    EXPECT_EQ(result->error().step, c.step);
    EXPECT_EQ(result->error().cause, c.cause);
    EXPECT_FALSE(alive(started_pid())) << "left running (or unreaped)";
    EXPECT_FALSE(browser_registry::get_browser_state("a1"));
    EXPECT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); })) << "the claim was kept";
  }
}

// A Chromium says on its standard error when its DevTools server listens: the launch
// takes the browser's readiness from that line, and what the browser writes there still
// reaches this program's standard error. The stand-in writes a megabyte there before the
// browser starts, more than a pipe holds, so a launch that stopped reading would never
// see the browser ready; its probes are ten minutes apart, so only the browser's own
// line can end the wait in time.
TEST_F(Start, TheBrowserSayingThatItListensIsItsReadinessAndWhatItWritesGoesOn) {
  const fs::path chromium = testsupport::headless_wrapper(bin.path());
  program("head -c 1048576 /dev/zero | tr '\\0' x | fold -w 100 >&2\nexec " + chromium.string() + " \"$@\"");
  LaunchEnv env{testsupport::run_time(), data.path()};
  env.services = &services;
  env.timings.ready_limit = 120s;
  env.timings.ready_retry = 600s;
  testing::internal::CaptureStderr();
  auto result = block_on(runtime::with_timeout(launch_browser_with_extensions(env, params()), 300s));
  const std::string written = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << "the launch never ended";
  ASSERT_TRUE(*result) << result->error().message;
  const auto pid = static_cast<pid_t>((*result)->pid);
  EXPECT_EQ(pid, started_pid());
  EXPECT_TRUE(alive(pid));
  EXPECT_NE(written.find("DevTools listening on ws://127.0.0.1:" + std::to_string((*result)->cdp_port) +
                         "/devtools/browser/"),
            std::string::npos);
  EXPECT_NE(written.find("\n" + std::string(100, 'x') + "\n"), std::string::npos);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !browser_registry::get_browser_state("a1"); }, 120s));
  EXPECT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); }, 120s));
}

}  // namespace
}  // namespace vorlix::launch
