// The agent commands through the dispatcher, as the page calls them, where no account
// browser is running: command names, the timing line, scenarios whose steps fail, and
// the browser agent's sign-in rule and stop reasons against the loopback fake cloud.

#include "agent_tool_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_caller.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using json::Json;
using testing::Caller;
using testsupport::Reply;

// Serves both to script the fake cloud's reply and to pick out the agent's requests, so the two
// can't drift apart.
constexpr char kChatPath[] = "/api/v1/platform/llm/openai/v1/chat/completions";
// The failure text expected from browser commands here, since no account browser is running; both
// the single-call and the scenario test compare against it.
constexpr char kLegacy[] = "旧浏览器不支持运行会话核验，请通过新版客户端重新启动";

// Points the agent at the loopback fake cloud and keeps its temporary files inside the test's own
// directory.
CommandServices services_for(const testsupport::FakeCloud& cloud, const testsupport::TempDir& temp) {
  CommandServices services;
  RegistryOptions options;
  options.agent_cloud = cloud_client::Endpoint(cloud.base());
  options.temp_root = temp.path();
  services.registry = options;
  return services;
}

TEST(AgentCommands, ToolCallsRunRegistryCommandsByName) {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  testsupport::TempDir temp;
  Caller caller(services_for(cloud, temp));
  struct Case {
    std::string cmd;
    Json args;
    bool ok;
    Json value;
    std::string timing;  // the start of the line on standard error
  };
  // The bare name "snapshot" must be timed as browser.snapshot, while a name that already has a
  // dot, even an unknown one, is logged as given.
  const Case cases[] = {
      {"snapshot", nullptr, false, kLegacy, "[agent-tool-timing] cmd=browser.snapshot account=a1 "},
      {"lifecycle.list", Json::object(), true, Json{{"running", Json::array()}},
       "[agent-tool-timing] cmd=lifecycle.list account=a1 "},
      {"nosuch.cmd", Json::object(), false, "未知命令: nosuch.cmd", "[agent-tool-timing] cmd=nosuch.cmd account=a1 "},
      {"browser.fill", Json{{"text", "x"}}, false, "缺少必填参数 selector",
       "[agent-tool-timing] cmd=browser.fill account=a1 "},
  };
  for (const auto& c : cases) {
    Json payload{{"accountId", "a1"}, {"cmd", c.cmd}};
    // A null here leaves "args" out of the payload altogether, which is how the snapshot case
    // covers a call without arguments.
    if (!c.args.is_null()) payload["args"] = c.args;
    ::testing::internal::CaptureStderr();
    auto answer = caller.call("execute_agent_tool_call", payload);
    // Ends the capture before any assertion can leave the test, so a failure doesn't leave
    // standard error redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << c.cmd;
    EXPECT_EQ(answer->ok, c.ok) << c.cmd;
    EXPECT_EQ(answer->value, c.value) << c.cmd;
    const auto line = err.find(c.timing);
    ASSERT_NE(line, std::string::npos) << err;
    // If no newline follows, end is npos and the substr below simply runs to the end of the text.
    const auto end = err.find('\n', line);
    const std::string text = err.substr(line, end - line);
    // The duration varies from run to run, so only the text before it and the ending after it are
    // compared.
    EXPECT_TRUE(text.ends_with(c.ok ? "ms ok=true" : "ms ok=false")) << text;
  }
}

TEST(AgentCommands, ScenariosReportEachStepAndSucceedOnlyWhenTheyAll) {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  testsupport::TempDir temp;
  Caller caller(services_for(cloud, temp));
  // Template names are case-sensitive: "Orders" is refused before any progress event goes out,
  // while "orders" below runs.
  auto unknown = caller.call("execute_batch_task_agent", {{"accountId", "a1"}, {"template", "Orders"}, {"cdpPort", 9222}});
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->value, "未知任务模板: Orders，自定义任务需要安装 OpenClaw");
  EXPECT_TRUE(caller.app.emitted().empty());

  auto orders = caller.call("execute_batch_task_agent", {{"accountId", "a1"}, {"template", "orders"}, {"cdpPort", 9222}});
  // The call itself succeeds even though every step fails; the scenario's outcome is in the
  // result's success field.
  ASSERT_TRUE(orders->ok) << orders->value;
  const Json& result = orders->value;
  EXPECT_EQ(result["accountId"], "a1");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["summary"], "场景B任务 orders 完成，共执行 3 条命令");
  // Only the first failure is kept here, although the snapshot and screenshot steps fail too.
  EXPECT_EQ(result["errorMessage"], std::string("browser.navigate: ") + kLegacy);
  // Three commands with two lines each, the command and then its failure: for i = 2 the loop reads
  // logs[4] and logs[5].
  ASSERT_EQ(result["logs"].size(), 6u);
  const std::vector<std::string> commands = {
      "browser.navigate {\"url\":\"https://sellercentral.amazon.com/orders/v3/ref=xx_myo_dnav_xx\"}",
      "browser.snapshot {}", "browser.screenshot {}"};
  const auto events = caller.app.emitted();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string line = result["logs"][2 * i].get<std::string>();
    EXPECT_TRUE(line.ends_with("] 执行: " + commands[i])) << line;
    // With the ending already matched, equal length leaves room for just a bracketed time of eight
    // characters before the command.
    EXPECT_EQ(line.size(), std::string("[00:00:00] 执行: ").size() + commands[i].size()) << line;
    EXPECT_EQ(result["logs"][2 * i + 1], std::string("  ⚠️ 命令失败: ") + kLegacy);
    EXPECT_EQ(events[i].event, kTaskProgressEvent);
    EXPECT_EQ(events[i].payload, (Json{{"accountId", "a1"}, {"message", line}, {"taskId", result["taskId"]}}));
  }
  EXPECT_EQ(result["taskId"].get<std::string>().size(), 36u);
}

TEST(AgentCommands, TheBrowserAgentRunsAsTheSignedInUser) {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  testsupport::TempDir temp;
  Caller caller(services_for(cloud, temp));
  const Json run{{"accountId", "a1"}, {"task", "读取订单"}, {"model", ""}};
  auto nobody = caller.call("run_browser_agent", run);
  EXPECT_FALSE(nobody->ok);
  EXPECT_EQ(nobody->value, "未登录(无当前用户 token)");
  // The missing sign-in is noticed before anything is sent to the cloud.
  EXPECT_TRUE(cloud.requests().empty());

  ASSERT_TRUE(caller.call("set_daemon_user_token", {{"token", "user-token"}, {"apiBase", cloud.base()}})->ok);
  Json none = run;
  // With no steps allowed, the run ends as MaxSteps without asking the model once.
  none["maxSteps"] = 0;
  auto idle = caller.call("run_browser_agent", none);
  ASSERT_TRUE(idle->ok) << idle->value;
  EXPECT_EQ(idle->value.dump(), R"({"final":null,"fixCandidate":null,"steps":0,"stop":"MaxSteps"})");
  EXPECT_TRUE(cloud.requests_to(kChatPath).empty());

  cloud.on("POST", kChatPath, Reply::json(401, R"({"error":"bad token"})"));
  Json blank = run;
  // A model of only whitespace counts as none given, so the request below carries the default
  // name.
  blank["model"] = "  \t";
  auto refused = caller.call("run_browser_agent", blank);
  // A refusal by the model's proxy is an ordinary end of the run, told through "stop", and the
  // refused step still counts as one.
  ASSERT_TRUE(refused->ok) << refused->value;
  EXPECT_EQ(refused->value.dump(),
            R"j({"final":null,"fixCandidate":null,"steps":1,"stop":"LlmError(\"llm proxy HTTP 401 Unauthorized\")"})j");
  auto chats = cloud.requests_to(kChatPath);
  // Exactly one request also shows that the 401 isn't retried.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].headers["authorization"], "Bearer user-token");
  EXPECT_EQ(Json::parse(chats[0].body)["model"], "deepseek-chat");
}

}  // namespace
}  // namespace vorlix::desktop
