// The agent commands end to end, on an account browser launched as a user launches it:
// `vorlix seller browser launch` (the real command-line program) asks this app over its
// control server, the front end (played by the case, as the page does it) carries the
// launch out through the dispatcher against the claim cloud and Debian's chromium and
// reports back. Then the front end's calls through the dispatcher, the desktop registry,
// the command-line program's browser verbs and the Playwright tool (the real one, found
// beside the programs) after this app vouched for the browser over its own control
// endpoint, and the browser agent with scripted chat turns on the same loopback cloud.
// The command line closes the browser again, and its tool session ends with it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_tool_handler.h"
#include "command_caller.h"
#include "daemon_control.h"
#include "launch_fixture.h"
#include "runtime_attest.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/json/json.h"
#include "vorlix/process/command.h"
#include "vorlix/files/files.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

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
    "<input id=\"q\"><button id=\"b\" onclick=\"document.getElementById('out').textContent = "
    "'Searched ' + document.getElementById('q').value\">Go</button><p id=\"out\"></p>"
    "<script>document.cookie = 'k1=v1; path=/';</script></body></html>";

using testsupport::eventually;

Reply tool_turn(const std::string& name, const Json& arguments) {
  Json call{{"id", "c1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return Reply::json(200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr},
                                                          {"tool_calls", {call}}}}}}}}.dump());
}

// The command-line program run as a script runs it, while this app's front end
// answers the launch or close request it forwards: `answer` gets the request's account
// and gives the front end's result.
process::Output run_with_front_end(testing::Caller& caller, const fs::path& temp, std::vector<std::string> args,
                                   std::string_view request_event,
                                   const std::function<Json(const std::string& account)>& answer) {
  static int runs = 0;
  const fs::path out = temp / fmt::format("cli-{}.out", ++runs), err = temp / fmt::format("cli-{}.err", runs);
  auto child = process::command(VORLIX_CLI_PROGRAM).args(args).env("TMPDIR", temp.string()).stdout_to(out).stderr_to(err).spawn();
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return {};
  // The page's listener: the forwarded request, answered through report_cli_op_result.
  std::optional<testing::Emitted> request;
  const bool asked = eventually([&] {
    for (const auto& e : caller.app.emitted()) {
      if (e.event == request_event) request = e;
    }
    return request.has_value();
  });
  EXPECT_TRUE(asked) << "no " << request_event;
  if (asked) {
    const Json data = answer(request->payload.at("accountId").get<std::string>());
    const auto reported = caller.answer("report_cli_op_result", {{"opId", request->payload.at("opId")},
                                                                 {"ok", true}, {"data", data}, {"error", nullptr}});
    EXPECT_TRUE(reported.ok) << reported.value;
  }
  auto ended = child->wait();
  EXPECT_TRUE(ended) << ended.error().message;
  process::Output output = ended ? *ended : process::Output{};
  output.stdout_text = files::read_all(out).value_or("");
  output.stderr_text = files::read_all(err).value_or("");
  return output;
}

TEST(AgentBrowser, TheDesktopDrivesTheVouchedBrowserThroughTheTool) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testsupport::TempHome home;
  testsupport::ClaimCloud cloud;
  testsupport::TempDir app_data, temp, bin;
  // No setting: both programs find the tool that set-up installs, placed beside them by
  // the build (this test program's resources directory, as the desktop program's).
  ::unsetenv("VORLIX_PLAYWRIGHT_CLI");
  std::error_code ec;
  const auto placed = playwright_runner::pw_cli::bundled_tool(fs::read_symlink("/proc/self/exe", ec).parent_path());
  ASSERT_TRUE(placed) << "the build places the tool in the resources directory";
  EXPECT_EQ(fs::canonical(*placed), fs::canonical(VORLIX_PLAYWRIGHT_CLI_JS));
  ::setenv("VORLIX_PW_TIMEOUT_SECS", "120", 1);
  // The account's page is a web page (the agent reads no page of this machine): its name
  // leads the browser to the fake's port.
  const std::string base = cloud.fake.base();
  const std::string fake_port = base.substr(base.rfind(':') + 1);
  const fs::path mapped = bin.path() / "chromium-mapped";
  std::ofstream(mapped) << "#!/bin/sh\nexec '" << testsupport::headless_wrapper(bin.path()).string()
                        << "' '--host-resolver-rules=MAP orders.example 127.0.0.1:" << fake_port << "' \"$@\"\n";
  fs::permissions(mapped, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("VORLIX_BROWSER_PATH", mapped.c_str(), 1);
  ::unsetenv("BROWSER_KIND");
  ::setenv("VORLIX_PRODUCTION_API_BASE", cloud.api().c_str(), 1);
  Reply page{200, kPage};
  page.headers = {{"content-type", "text/html"}};
  cloud.fake.on("GET", "/orders.html", page);
  cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply::json(200, "{}"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/end", Reply::json(200, "{}"));
  cloud.fake.on("GET", std::string("/api/v1/browser-states/") + kProfile + "/access-policy",
                Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})"));
  const std::string page_url = "http://orders.example/orders.html";
  const std::string token = testing::user_token();
  testing::store_session(token, session::now_ms() + 3'600'000);

  // The app: its commands and account services, and its control server vouching from
  // the stored session and the app's own coordinators.
  CommandServices services;
  RegistryOptions options;
  options.agent_cloud = cloud_client::Endpoint(cloud.api());
  options.temp_root = temp.path();
  services.registry = options;
  Caller caller(services, {.pools = {.io = 2, .blocking = 6},
                           .app = testing::app_with_data(app_data.path()),
                           .answer_limit = std::chrono::seconds(300)});
  ControlServerStart start;
  start.attest = [rt = caller.account->rt, sync = &caller.account->sync](std::string account) {
    return runtime_attest(std::move(account), AttestDeps{rt, sync, {}});
  };
  start_control_server(caller.app, caller.run_time(), std::move(start));
  ASSERT_TRUE(eventually([] { return control_client::daemon::read_endpoint("seller").has_value(); }));

  // The account's browser, launched from the command line: the front end launches it
  // and answers with the launch's result and where the browser listens.
  std::optional<pid_t> launched_pid;
  const auto launch = run_with_front_end(caller, temp.path(), {"seller", "browser", "launch", kAccount},
                                         kCliLaunchRequestEvent, [&](const std::string& account) {
    const Json params = {{"accountId", account},   {"profileId", kProfile}, {"apiBase", cloud.api()},
                         {"apiToken", token},      {"enterpriseId", "org"}, {"manualLogin", true},
                         {"networkMode", "direct"}};
    const auto result = caller.answer("launch_browser", {{"params", params}});
    EXPECT_TRUE(result.ok) << result.value;
    if (!result.ok) return Json{{"failed", result.value}};
    launched_pid = static_cast<pid_t>(result.value.at("pid").get<std::uint32_t>());
    Json reply = Json::object();
    for (const char* key : {"pid", "sessionId", "localServerPort", "userDataDir", "browserPath"}) {
      if (result.value.contains(key)) reply[key] = result.value[key];
    }
    for (const auto& running : caller.answer("get_running_browsers").value) {
      if (running.value("accountId", "") != account) continue;
      reply["cdpPort"] = running["cdpPort"];
      reply["cdpUrl"] = running["cdpUrl"];
    }
    return reply;
  });
  // However the case ends, the browser it launched does not outlive it.
  std::shared_ptr<void> reap(nullptr, [&](void*) {
    if (launched_pid && ::kill(*launched_pid, SIGKILL) == 0) ::waitpid(*launched_pid, nullptr, 0);
  });
  ASSERT_EQ(launch.exit_code, 0) << launch.stderr_text;
  ASSERT_TRUE(launched_pid);
  const auto recorded = browser_registry::get_browser_state(kAccount);
  ASSERT_TRUE(recorded);
  const auto launched = json::parse(launch.stdout_text);
  ASSERT_TRUE(launched) << launch.stdout_text;
  EXPECT_EQ(launched->value("pid", 0), *launched_pid);
  EXPECT_EQ(launched->value("cdpUrl", ""), recorded->cdp_url) << "what a script needs to attach";
  EXPECT_FALSE(launched->contains("localServerToken")) << *launched;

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
    auto out = process::command(VORLIX_CLI_PROGRAM).args(args).env("TMPDIR", temp.path().string()).output(64 << 20, std::chrono::minutes(10));
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : process::Output{};
  };
  auto printed = [&](std::vector<std::string> args) -> Json {
    const auto out = vorlix(args);
    EXPECT_EQ(out.exit_code, 0) << args[0] << ": " << out.stderr_text;
    auto value = json::parse(out.stdout_text);
    return value ? *value : Json(out.stderr_text);
  };
  EXPECT_EQ(printed({"goto", kAccount, page_url}), (Json{{"ok", true}, {"url", page_url}}));
  // The snapshot names the page's field and button.
  const Json snapshot = printed({"snapshot", kAccount});
  ASSERT_TRUE(snapshot.contains("snapshot")) << snapshot;
  const std::string tree = snapshot["snapshot"].get<std::string>();
  EXPECT_NE(tree.find("Order 42 shipped"), std::string::npos) << tree;
  EXPECT_NE(tree.find("textbox"), std::string::npos) << tree;
  EXPECT_NE(tree.find("button \"Go\""), std::string::npos) << tree;
  EXPECT_EQ(printed({"get_text", kAccount, "#h"}), (Json{{"result", "Order 42 shipped"}}));
  EXPECT_EQ(printed({"fill", kAccount, "#q", "-s=w2"}), (Json{{"ok", true}}));
  EXPECT_EQ(printed({"eval", kAccount, "document.querySelector('#q').value"}), "-s=w2");
  // The click runs the page's search with what was filled in.
  EXPECT_EQ(printed({"click", kAccount, "#b"}), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return printed({"get_text", kAccount, "#out"}) == Json{{"result", "Searched -s=w2"}}; }));
  const Json cookies = printed({"cookies", kAccount});
  ASSERT_TRUE(cookies.contains("cookies")) << cookies;
  EXPECT_NE(cookies["cookies"].dump().find("k1=v1"), std::string::npos) << cookies;
  EXPECT_EQ(printed({"wait", kAccount, "10"}), (Json{{"ok", true}}));
  EXPECT_EQ(printed({"navigate", kAccount, page_url}), (Json{{"ok", true}, {"url", page_url}}));
  const auto refused = vorlix({"goto", kAccount, "file:///etc/passwd"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text,
            "错误: " + fmt::format(playwright_runner::pw_verbs::kNotWebUrl, "file:///etc/passwd") + "\n");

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
  auto session = playwright_runner::pw_cli::runtime_session(recorded->cdp_url);
  ASSERT_TRUE(session);
  DesktopRegistry registry(caller.run_time(), options);
  const fs::path session_dir = playwright_runner::pw_cli::session_dir(registry.runner(), *session);
  EXPECT_TRUE(fs::exists(session_dir));
  block_on(registry.end_stale_sessions());
  EXPECT_TRUE(fs::exists(session_dir)) << "a running browser's session stays";

  // A record whose browser died counts as closed: the app's sweep ends its session too.
  const std::string dead_ws = "ws://127.0.0.1:1/devtools/browser/0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
  const fs::path dead_dir =
      playwright_runner::pw_cli::session_dir(registry.runner(), *playwright_runner::pw_cli::runtime_session(dead_ws));
  fs::create_directories(dead_dir);
  fs::permissions(dead_dir, fs::perms::owner_all);
  browser_registry::LaunchedBrowser dead;
  dead.account_id = "dead-acct";
  dead.profile_id = "p-dead-acct";
  dead.cdp_port = 1;
  dead.launched_by = "seller";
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

  // The command line closes the browser through the verified close: its record goes,
  // and the tool session it left ends with it. (The page's own close takes only the
  // production cloud over HTTPS, which this loopback cloud is not; the agent's close is
  // the same close, with the production base and the stored session.)
  const auto close = run_with_front_end(caller, temp.path(), {"seller", "browser", "close", kAccount},
                                        kCliCloseRequestEvent, [&](const std::string& account) {
    const auto stopped = caller.answer("terminate_browser_agent", {{"accountId", account}});
    EXPECT_TRUE(stopped.ok) << stopped.value;
    return Json{{"closed", stopped.ok}};
  });
  EXPECT_EQ(close.exit_code, 0) << close.stderr_text;
  EXPECT_EQ(json::parse(close.stdout_text).value_or(Json()), (Json{{"closed", true}})) << close.stdout_text;
  EXPECT_FALSE(browser_registry::get_browser_state(kAccount));
  EXPECT_TRUE(eventually([&] { return ::kill(*launched_pid, 0) != 0; })) << "the browser process is gone";
  block_on(registry.end_stale_sessions());
  EXPECT_FALSE(fs::exists(session_dir));

  EXPECT_TRUE(caller.app.state<ControlServerTasks>()->close(std::chrono::seconds(30)));
  ::unsetenv("VORLIX_PW_TIMEOUT_SECS");
  ::unsetenv("VORLIX_BROWSER_PATH");
  ::unsetenv("VORLIX_PRODUCTION_API_BASE");
}

}  // namespace
}  // namespace vorlix::desktop
