// The agent commands end to end: the front end's calls through the dispatcher, the
// desktop registry, the Playwright tool (the real one) after this app vouched for the
// account's browser over its own control endpoint (session, recorded browser, the
// account's coordinator with its claim on the claim cloud, the bound chromium), and the
// browser agent with scripted chat turns on the same loopback cloud.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <sys/types.h>

#include "agent_tool_handler.h"
#include "command_caller.h"
#include "daemon_control.h"
#include "runtime_attest.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/command_registry/daemon.h"
#include "vorlix/command_registry/pw_cli.h"
#include "vorlix/command_registry/pw_verbs.h"
#include "vorlix/json/json.h"
#include "vorlix/process/command.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::Caller;
using testsupport::block_on;
using testsupport::Reply;

constexpr char kAccount[] = "agent-acct";
constexpr char kProfile[] = "p-agent-acct";
constexpr char kChatPath[] = "/api/v1/platform/llm/openai/v1/chat/completions";
constexpr char kPage[] =
    "<!doctype html><html><head><title>Orders</title></head><body><h1 id=\"h\">Order 42 shipped</h1>"
    "<input id=\"q\"><button id=\"b\" onclick=\"document.title='clicked'\">Go</button>"
    "<script>document.cookie = 'k1=v1; path=/';</script></body></html>";

using testsupport::eventually;

Reply tool_turn(const std::string& name, const Json& arguments) {
  Json call{{"id", "c1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return Reply::json(200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr},
                                                          {"tool_calls", {call}}}}}}}}.dump());
}

TEST(AgentBrowser, TheDesktopDrivesTheVouchedBrowserThroughTheTool) {
  testsupport::TempHome home;
  testsupport::Chromium browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  testsupport::ClaimCloud cloud;
  testsupport::TempDir app_data, temp;
  // No setting: both programs find the tool that set-up installs, placed beside them by
  // the build (this test program's resources directory, as the desktop program's).
  ::unsetenv("VORLIX_PLAYWRIGHT_CLI");
  std::error_code ec;
  const auto placed = command_registry::pw_cli::bundled_tool(fs::read_symlink("/proc/self/exe", ec).parent_path());
  ASSERT_TRUE(placed) << "the build places the tool in the resources directory";
  EXPECT_EQ(fs::canonical(*placed), fs::canonical(VORLIX_PLAYWRIGHT_CLI_JS));
  ::setenv("VORLIX_PW_TIMEOUT_SECS", "120", 1);
  Reply page{200, kPage};
  page.headers = {{"content-type", "text/html"}};
  cloud.fake.on("GET", "/orders.html", page);
  const std::string page_url = cloud.fake.base() + "/orders.html";
  const std::string token =
      testsupport::unsigned_jwt({{"sub", "u1"}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}});

  // The account's browser as this app launched it: the claim, the bound instance, the record.
  const auto rt = testsupport::run_time();
  sync_engine::Registry sync;
  auto co = sync.begin(cookie_sync::SyncEnv{rt}, kAccount, kProfile, std::nullopt, token, true);
  auto device = account_claim::device_id(app_data.path());
  ASSERT_TRUE(device) << device.error().message;
  auto claim = block_on(account_claim::AccountRuntime::acquire(rt.blocking, cloud.endpoint(), token, kAccount, kProfile, *device));
  ASSERT_TRUE(claim) << claim.error().message;
  auto dir = claim->make_directory(app_data.path());
  ASSERT_TRUE(dir) << dir.error().message;
  claim->directory = *dir;
  co->bind_runtime(*claim);
  cdp::BrowserInstance instance(browser.base(), browser.browser_ws());
  ASSERT_TRUE(block_on(instance.verify_process(rt.blocking, static_cast<std::uint32_t>(browser.pid()))));
  co->bind_instance(instance);
  browser_registry::LaunchedBrowser entry;
  entry.account_id = kAccount;
  entry.profile_id = kProfile;
  entry.cdp_port = static_cast<std::uint16_t>(browser.port());
  entry.pid = static_cast<std::uint32_t>(browser.pid());
  entry.cdp_url = browser.browser_ws();
  entry.launched_by = "seller";
  ASSERT_TRUE(browser_registry::upsert_shared_state(entry));

  // The app: its commands, and its control server vouching from the session and the coordinators.
  CommandServices services;
  RegistryOptions options;
  options.agent_cloud = cloud_client::Endpoint(cloud.api());
  options.temp_root = temp.path();
  services.registry = options;
  Caller caller(services);
  session::Session stored;
  stored.access_token = token;
  stored.expires_at = session::now_ms() + 3'600'000;
  ControlServerStart start;
  start.attest = [rt, &sync, stored](std::string account) {
    return runtime_attest(std::move(account), AttestDeps{rt, &sync, [stored] { return std::optional(stored); }});
  };
  start_control_server(caller.app, caller.run_time(), std::move(start));
  ASSERT_TRUE(eventually([] { return command_registry::daemon::read_endpoint("seller").has_value(); }));

  // A tool call as the front end's agent tooling makes it.
  auto navigated = caller.call("execute_agent_tool_call",
                               {{"accountId", kAccount}, {"cmd", "navigate"}, {"args", {{"url", page_url}}}}, true,
                               std::chrono::seconds(300));
  ASSERT_TRUE(navigated->ok) << navigated->value;
  EXPECT_EQ(navigated->value, (Json{{"ok", true}, {"url", page_url}}));
  auto text = caller.call("execute_agent_tool_call",
                          {{"accountId", kAccount}, {"cmd", "get_text"}, {"args", {{"selector", "#h"}}}}, true,
                          std::chrono::seconds(300));
  ASSERT_TRUE(text->ok) << text->value;
  EXPECT_EQ(text->value, (Json{{"result", "Order 42 shipped"}}));

  // The command-line program, as a script runs it: the same verbs through the tool, on
  // the browser this app vouches for, in the same tool session (its sessions live under
  // the temporary directory).
  auto vorlix = [&temp](std::vector<std::string> args) {
    args.insert(args.begin(), {"seller", "browser"});
    auto out = process::command(VORLIX_CLI_PROGRAM).args(args).env("TMPDIR", temp.path().string()).output();
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : process::Output{};
  };
  auto printed = [&](std::vector<std::string> args) -> Json {
    const auto out = vorlix(args);
    EXPECT_EQ(out.exit_code, 0) << args[0] << ": " << out.stderr_text;
    auto value = json::parse(out.stdout_text);
    return value ? *value : Json(out.stderr_text);
  };
  EXPECT_EQ(printed({"navigate", kAccount, page_url}), (Json{{"ok", true}, {"url", page_url}}));
  const Json snapshot = printed({"snapshot", kAccount});
  ASSERT_TRUE(snapshot.contains("snapshot")) << snapshot;
  EXPECT_NE(snapshot["snapshot"].get<std::string>().find("Order 42 shipped"), std::string::npos) << snapshot;
  EXPECT_EQ(printed({"get_text", kAccount, "#h"}), (Json{{"result", "Order 42 shipped"}}));
  EXPECT_EQ(printed({"fill", kAccount, "#q", "-s=w2"}), (Json{{"ok", true}}));
  EXPECT_EQ(printed({"eval", kAccount, "document.querySelector('#q').value"}), "-s=w2");
  EXPECT_EQ(printed({"click", kAccount, "#b"}), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return printed({"eval", kAccount, "document.title"}) == "clicked"; }));
  const Json cookies = printed({"cookies", kAccount});
  ASSERT_TRUE(cookies.contains("cookies")) << cookies;
  EXPECT_NE(cookies["cookies"].dump().find("k1=v1"), std::string::npos) << cookies;
  EXPECT_EQ(printed({"wait", kAccount, "10"}), (Json{{"ok", true}}));
  EXPECT_EQ(printed({"goto", kAccount, page_url}), (Json{{"ok", true}, {"url", page_url}}));
  const auto refused = vorlix({"goto", kAccount, "file:///etc/passwd"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text,
            "错误: " + fmt::format(command_registry::pw_verbs::kNotWebUrl, "file:///etc/passwd") + "\n");

  // A scenario: every step ran, so it succeeded.
  auto check = caller.call("execute_batch_task_agent", {{"accountId", kAccount}, {"template", "check"}, {"cdpPort", 1}},
                           true, std::chrono::seconds(300));
  ASSERT_TRUE(check->ok) << check->value;
  EXPECT_EQ(check->value["success"], true) << check->value;
  EXPECT_EQ(check->value["logs"][1], "  ✅ 成功");

  // The browser agent, as the signed-in user: it reads the page, then answers.
  ASSERT_TRUE(caller.call("set_daemon_user_token", {{"token", "user-token"}, {"apiBase", cloud.api()}})->ok);
  cloud.fake.on_sequence("POST", kChatPath,
                         {tool_turn("browser.get_text", Json{{"selector", "#h"}}),
                          Reply::json(200, Json{{"choices", {{{"message", {{"role", "assistant"},
                                                                          {"content", "订单 42 已发货"}}}}}}}.dump())});
  auto agent = caller.call("run_browser_agent", {{"accountId", kAccount}, {"task", "订单 42 的状态?"}, {"model", "m1"}},
                           true, std::chrono::seconds(300));
  ASSERT_TRUE(agent->ok) << agent->value;
  EXPECT_EQ(agent->value.dump(), R"({"final":"订单 42 已发货","fixCandidate":null,"steps":2,"stop":"Answered"})");
  auto chats = cloud.fake.requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  const Json second = Json::parse(chats[1].body);
  EXPECT_EQ(second["messages"].back(),
            (Json{{"content", R"({"result":"Order 42 shipped"})"}, {"role", "tool"}, {"tool_call_id", "c1"}}));

  // Tool sessions of closed browsers end.
  auto session = command_registry::pw_cli::runtime_session(browser.browser_ws());
  ASSERT_TRUE(session);
  DesktopRegistry registry(caller.run_time(), options);
  const fs::path session_dir = command_registry::pw_cli::session_dir(registry.runner(), *session);
  EXPECT_TRUE(fs::exists(session_dir));
  block_on(registry.end_stale_sessions());
  EXPECT_TRUE(fs::exists(session_dir)) << "a running browser's session stays";

  // A record whose browser died counts as closed: the app's sweep ends its session too.
  const std::string dead_ws = "ws://127.0.0.1:1/devtools/browser/0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  const fs::path dead_dir =
      command_registry::pw_cli::session_dir(registry.runner(), *command_registry::pw_cli::runtime_session(dead_ws));
  fs::create_directories(dead_dir);
  fs::permissions(dead_dir, fs::perms::owner_all);
  browser_registry::LaunchedBrowser dead = entry;
  dead.account_id = "dead-acct";
  dead.cdp_url = dead_ws;
  dead.pid = static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
  ASSERT_TRUE(browser_registry::upsert_shared_state(dead));
  auto sweep = caller.app.state<ToolSessionSweep>();
  ASSERT_TRUE(sweep);
  sweep->temp_root = temp.path();
  start_tool_session_sweep(caller.app, caller.run_time());
  EXPECT_TRUE(eventually([&] { return !fs::exists(dead_dir); }));
  EXPECT_TRUE(fs::exists(session_dir)) << "a running browser's session stays";
  EXPECT_TRUE(sweep->close(std::chrono::seconds(60))) << "the sweep ends at shut-down";

  // The browser closes (its record goes): the tool session it left ends with it.
  ASSERT_TRUE(browser_registry::remove_from_shared_state(kAccount));
  block_on(registry.end_stale_sessions());
  EXPECT_FALSE(fs::exists(session_dir));

  EXPECT_TRUE(caller.app.state<ControlServerTasks>()->close(std::chrono::seconds(30)));
  co->closed();
  ::unsetenv("VORLIX_PW_TIMEOUT_SECS");
}

}  // namespace
}  // namespace vorlix::desktop
