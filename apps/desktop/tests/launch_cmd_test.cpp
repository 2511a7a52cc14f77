// `launch_browser` through the dispatcher, against Debian's chromium and the stateful
// loopback cloud: the browser starts, receives the cloud's cookies, is registered and
// reused; a cookie set in the browser reaches the cloud.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "account_services.h"
#include "browser_exit.h"
#include "commands.h"
#include "command_caller.h"
#include "launch_fixture.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/files/files.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testsupport::ClaimCloud;
using testsupport::Reply;
using testing::Answer;
using testsupport::devtools_call;
using testsupport::eventually;

Json cookie_json(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}, {"domain", "127.0.0.1"}, {"path", "/"}};
}

class LaunchCommand : public ::testing::Test {
 public:
  void SetUp() override {
    if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
    ::setenv("VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).c_str(), 1);
    ::unsetenv("BROWSER_KIND");
    cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
    cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply::json(200, "{}"));
    cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy",
                  Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})"));
    // The cloud does not take the session's end yet, so its exit record stays pending.
    cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/end", Reply::json(503, "{}"));
  }
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    caller.shut_down();
    ::unsetenv("VORLIX_BROWSER_PATH");
  }

  // Sends the command without waiting for its answer.
  testing::Caller::Pending send(const std::string& name, Json params) {
    return caller.start(name, Json{{"params", std::move(params)}});
  }

  Answer call(const std::string& name, Json params) { return send(name, std::move(params)).wait(); }

  Json params() const {
    return {{"accountId", "a1"},   {"profileId", "p-a1"}, {"apiBase", cloud.api()}, {"apiToken", token},
            {"enterpriseId", "e1"}, {"manualLogin", true}, {"networkMode", "direct"}};
  }

  testsupport::TempHome home;
  testsupport::TempDir bin;
  testsupport::TempDir data;
  ClaimCloud cloud;
  std::string token = testing::user_token();
  std::vector<pid_t> started;

 public:
  // As the app has them: browser exits are recorded and reported through its account services.
  testing::Caller caller{{}, {.pools = {.io = 2, .blocking = 6},
                              .app = testing::app_with_data(data.path()),
                              .answer_limit = std::chrono::seconds(120)}};
};

TEST_F(LaunchCommand, StartsRestoresRegistersSyncsAndReuses) {
  cloud.seed("a1", Json::array({cookie_json("sid", "cloud-1")}), 3);

  // One extension to install, which fails (the cloud here is plain HTTP): its progress
  // still reaches the front end.
  Json with_extension = params();
  with_extension["installedExtensions"] =
      Json::array({{{"extensionId", "e1"}, {"name", "Ext"}, {"downloadUrl", "/ext/e1.crx"}, {"packageSource", "upload"}}});
  const auto first = call("launch_browser", with_extension);
  ASSERT_TRUE(first.ok) << first.value.dump();
  const auto pid = first.value["pid"].get<std::uint32_t>();
  started.push_back(static_cast<pid_t>(pid));
  ASSERT_EQ(first.value["extensionResults"].size(), 1u);
  EXPECT_EQ(first.value["extensionResults"][0]["action"], "failed");
  std::vector<std::string> progress;
  EXPECT_TRUE(eventually([&] {
    progress.clear();
    for (const auto& e : caller.app.emitted()) {
      if (e.event == "extension-sync-progress") progress.push_back(e.payload["action"].get<std::string>());
    }
    return progress.size() >= 3;
  }));
  EXPECT_EQ(progress, (std::vector<std::string>{"plan", "downloading", "error"}));
  EXPECT_EQ(first.value["sessionId"], "s-1");
  EXPECT_NE(first.value["localServerPort"].get<std::uint16_t>(), 0);
  EXPECT_FALSE(first.value["localServerToken"].get<std::string>().empty());
  EXPECT_TRUE(first.value["syncWarning"].is_null()) << first.value.dump();

  // Registered with its port, endpoint and local server.
  auto entry = browser_registry::get_browser_state("a1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, pid);
  EXPECT_EQ(entry->session_id, "s-1");
  EXPECT_NE(entry->cdp_port, 0);
  EXPECT_TRUE(entry->cdp_url.starts_with("ws://127.0.0.1:" + std::to_string(entry->cdp_port) + "/devtools/browser/"));
  EXPECT_EQ(entry->local_server_port, first.value["localServerPort"].get<std::uint16_t>());

  // The cloud's cookies are in the jar.
  const std::string http_base = "http://127.0.0.1:" + std::to_string(entry->cdp_port);
  auto jar = testsupport::block_on(devtools_call(http_base, "Network.getAllCookies", Json::object()));
  ASSERT_TRUE(jar) << jar.error().message;
  EXPECT_NE((*jar)["cookies"].dump().find("cloud-1"), std::string::npos) << jar->dump();

  // A cookie set in the browser reaches the cloud through the sync loop.
  auto set = testsupport::block_on(devtools_call(
      http_base, "Network.setCookie", Json{{"name", "fresh"}, {"value", "page-1"}, {"url", "http://127.0.0.1/"}}));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_TRUE(eventually([&] {
    for (const auto& [key, c] : cloud.account("a1").cookies) {
      if (c.value("value", "") == "page-1") return true;
    }
    return false;
  })) << "the page's cookie never reached the cloud";

  // A second launch of the account returns the same browser.
  const auto second = call("launch_browser", params());
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["pid"].get<std::uint32_t>(), pid);
  EXPECT_EQ(second.value["browserPath"], "(launcher-resolved)");
  EXPECT_EQ(second.value["localServerToken"], first.value["localServerToken"]);
  EXPECT_EQ(cloud.fake.requests_to("/api/v1/browser-sessions").size(), 1u);

  // Killed from outside: the monitor notices the exit, records it and removes the entry.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(eventually([] { return !browser_registry::get_browser_state("a1"); })) << "entry never removed";
  const fs::path log = home.path() / ".vorlix/logs/browser-lifecycle.jsonl";
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("process_exited: signal: 9") != std::string::npos;
  })) << "no exit line in " << log;
  EXPECT_TRUE(caller.account->sync.find("a1")->is_closed());

  // The exit is recorded for the signed-in user and reported; refused for now, it stays
  // in the pending file for the next start.
  const auto pending = browser_exit::pending_file();
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_TRUE(eventually([&] { return !cloud.fake.requests_to("/api/v1/browser-sessions/s-1/end").empty(); }))
      << "the session's end was never reported";
  const auto ends = cloud.fake.requests_to("/api/v1/browser-sessions/s-1/end");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(Json::parse(ends[0].body), (Json{{"triggerFinalSync", true}}));
  const auto exits = browser_exit::read(*pending);
  ASSERT_TRUE(exits) << exits.error().message;
  EXPECT_EQ(*exits, (std::vector<browser_exit::Exit>{{"u1:org", "s-1"}}));
}

// A restore the cloud refuses leaves the browser on its local session; what the person
// reads of it says which step stopped and what the cloud answered.
TEST_F(LaunchCommand, ARefusedRestoreKeepsTheLocalSessionAndSaysWhereAndWhy) {
  cloud.seed("a1", Json::array({cookie_json("sid", "cloud-1")}), 3);
  cloud.refuse("snapshot/read", Reply::json(409, R"({"code":"ACCOUNT_SYNC_PAUSED"})"));
  const auto answer = call("launch_browser", params());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  started.push_back(static_cast<pid_t>(answer.value["pid"].get<std::uint32_t>()));
  EXPECT_EQ(answer.value["syncWarning"], "浏览器已打开，云同步暂停；本地会话已保留，可继续使用");
  auto co = caller.account->sync.find("a1");
  ASSERT_TRUE(co);
  EXPECT_EQ(co->status().phase, "local_only");
  EXPECT_EQ(co->status().error,
            "云端会话未恢复（读取云端会话）：管理员已暂停账号同步（云端答复 HTTP 409 ACCOUNT_SYNC_PAUSED）");
}

// The started program is alive, but the browser answering on the DevTools port is
// another process (here one the program left running on its own).
TEST_F(LaunchCommand, APortAnsweredByAnotherBrowserAbortsWithNothingRegistered) {
  const fs::path pid_file = bin.path() / "stranger.pid";
  const fs::path script = bin.path() / "stranger";
  std::ofstream(script) << "#!/bin/sh\n" << (bin.path() / "chromium").string() << " \"$@\" &\necho $! > "
                        << pid_file.string() << "\nwait\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("VORLIX_BROWSER_PATH", script.c_str(), 1);

  const auto answer = call("launch_browser", params());
  std::ifstream in(pid_file);
  pid_t stranger = 0;
  in >> stranger;
  if (stranger > 0) ::kill(stranger, SIGKILL);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, "BROWSER_START_FAILED") << answer.value.dump();
  EXPECT_EQ(answer.value, "浏览器调试端口属于其他进程，已停止账号启动") << answer.value.dump();
  EXPECT_FALSE(browser_registry::get_browser_state("a1"));
  auto co = caller.account->sync.find("a1");
  ASSERT_TRUE(co);
  EXPECT_TRUE(co->is_closed());
  EXPECT_EQ(co->status().error, "启动未完成，尚未确认会话恢复，请重试");
}

TEST_F(LaunchCommand, StepFailuresEndTheLaunchWithTheirCodeAndText) {
  struct Case {
    std::string name;
    std::function<void(LaunchCommand&)> arrange;
    Json change;
    std::string code;  // the page's failure code
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no account", [](auto&) {}, Json{{"accountId", ""}}, "ENVIRONMENT_MISMATCH",
       "启动必须指定真实账号，不能使用环境 ID 代替"},
      {"session refused",
       [](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(500, "down")); }, Json::object(),
       "SERVER_UNAVAILABLE", "Session 创建失败: down"},
      {"session not JSON", [](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, "<x>")); },
       Json::object(), "SERVER_UNAVAILABLE", "Session 响应解析失败: "},
      {"launch session without id", [](auto&) {}, Json{{"launchSession", {{"id", ""}}}}, "BROWSER_START_FAILED",
       "启动租约缺失"},
      {"lease refused",
       [](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply::json(410, "{}")); },
       Json::object(), "BROWSER_START_FAILED", "启动租约已失效，请重新启动"},
      {"account id names no directory", [](auto&) {}, Json{{"accountId", "../a1"}}, "ENVIRONMENT_MISMATCH",
       "账号环境标识无效"},
      {"claim held elsewhere", [](auto& t) { t.cloud.refuse("acquire", Reply::json(409, R"({"code":"ACCOUNT_HANDOFF_PENDING"})")); },
       Json::object(), "ACCOUNT_HANDOFF_PENDING", ""},
      {"state policy refused",
       [](auto& t) { t.cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy", Reply::json(403, "{}")); },
       Json::object(), "ACCESS_DENIED", "账号状态授权被拒绝 (403 Forbidden)"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    Json p = params();
    for (const auto& [k, v] : c.change.items()) p[k] = v;
    const auto answer = call("launch_browser", p);
    EXPECT_FALSE(answer.ok) << c.name;
    // The rejection: the page's code beside the step's sentence.
    ASSERT_TRUE(answer.value.is_string()) << c.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.code, c.code) << c.name << ": " << answer.value.dump();
    const auto text = answer.value.get<std::string>();
    if (!c.text.empty()) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
    }
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_FALSE(browser_registry::get_browser_state("a1")) << c.name;
    cloud.refuse("acquire", std::nullopt);
  }
}

// Browsers of this test's profiles that run now: main processes only (helpers carry --type=).
std::vector<pid_t> profile_browsers(const fs::path& data_dir) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends mid-read reads as nothing.
    const std::string cmdline = files::read_all(entry.path() / "cmdline").value_or("");
    if (cmdline.find(data_dir.string()) != std::string::npos && cmdline.find("--remote-debugging-port") != std::string::npos &&
        cmdline.find("--type=") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Two launches of one account at once (two windows, or the page and the command line):
// the start lock lets one browser start; the other launch gets that browser or a refusal.
TEST_F(LaunchCommand, TwoLaunchesAtOnceStartOneBrowser) {
  cloud.seed("a1", Json::array({cookie_json("sid", "cloud-1")}), 3);
  auto first = send("launch_browser", params());
  auto second = send("launch_browser", params());
  const auto a = first.wait();
  const auto b = second.wait();
  for (const auto* answer : {&a, &b}) {
    if (answer->ok) started.push_back(static_cast<pid_t>(answer->value["pid"].get<std::uint32_t>()));
  }
  ASSERT_TRUE(a.ok || b.ok) << a.value.dump() << " / " << b.value.dump();
  if (a.ok && b.ok) {
    EXPECT_EQ(a.value["pid"], b.value["pid"]);
  }
  const auto entry = browser_registry::get_browser_state("a1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(profile_browsers(data.path()), std::vector<pid_t>{static_cast<pid_t>(entry->pid)});
}

}  // namespace
}  // namespace vorlix::desktop
