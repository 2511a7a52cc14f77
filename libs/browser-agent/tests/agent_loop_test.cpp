/*
 * Runs the browser agent's task loop against a scripted cloud and a recording browser engine, then
 * checks what came out of both ends. A test scripts chat replies, runs a task to its end on the
 * calling thread, and compares the outcome's steps, stop reason and messages with the requests the
 * cloud received and the commands the engine recorded. Some tests go below the loop: to the tool
 * executor, to the lookup of the default model, to the parsing of a model's message, and to the
 * page guard's judgement of which addresses are this machine's. Replies must be scripted before
 * the run that uses them, and the cloud's request log grows from run to run within a test unless
 * it is cleared.
 */
#include "vorlix/browser_agent/agent_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "vorlix/browser_agent/page_guard.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/url/url.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_agent::agent_loop {
namespace {

// The vocabulary the commands here are dispatched through.
using namespace command_registry;
namespace fs = std::filesystem;
using json::Json;
using testing::ScopedEnv;
using testsupport::Reply;

constexpr char kChatPath[] = "/api/v1/platform/llm/openai/v1/chat/completions";
constexpr char kModelPath[] = "/api/v1/platform/openclaw/llm-config/default";

// An assistant turn without tool calls, which ends a run as Answered with this text.
Reply says(const std::string& content) {
  return Reply::json(200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
}

// One assistant turn calling tools: (name, arguments as the model wrote them).
Reply calls(std::vector<std::pair<std::string, std::string>> tools) {
  Json list = Json::array();
  // Ids restart at call_1 in each reply, so two replies of one run share ids. Results must
  // therefore be matched to calls by their place in the conversation as well as by id.
  int n = 0;
  for (auto& [name, arguments] : tools) {
    // The arguments travel as a string inside the JSON, as the chat format has them, so a test can
    // hand over text that does not parse.
    list.push_back({{"id", "call_" + std::to_string(++n)}, {"type", "function"},
                    {"function", {{"name", name}, {"arguments", arguments}}}});
  }
  return Reply::json(200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr},
                                                            {"tool_calls", list}}}}}}}.dump());
}

// What the browser engine was asked; answers {"ok": true} or a scripted value.
struct Browser {
  // Held by the engine while it records a command and copies the answer.
  std::mutex mutex;
  // In order of arrival: the command name joined to the account id, as in "browser.snapshot@acct",
  // and the arguments after the executor has rewritten them.
  std::vector<std::pair<std::string, Json>> asked;
  // Returned for any command whatever its name, so a test that needs another result sets this
  // before it runs.
  Json answer = Json{{"ok", true}};
};

// Gives a test its own cloud, temporary directory and browser engine, tied together in `env`. The
// constructor scripts the model lookup only; chat replies are left to the test.
class AgentFixture : public ::testing::Test {
 protected:
  AgentFixture() {
    env.cloud = cloud_client::Endpoint(cloud.base());
    env.registry = &registry;
    env.engines = testing::test_engines();
    env.temp_root = temp.path();
    // The engine shares ownership of the recorder, so it stays valid for as long as a copy of the
    // engine does.
    env.engines.browser = [b = browser](std::string name, CommandCtx ctx, Json args)
        -> asio::awaitable<std::optional<CommandResult>> {
      // Nothing is awaited below this, so the lock is never held across a suspension.
      std::lock_guard lock(b->mutex);
      b->asked.emplace_back(name + "@" + ctx.account_id, std::move(args));
      co_return CommandResult(b->answer);
    };
    // With the lookup failing, the model falls back to the built-in "deepseek-chat"; a test that
    // wants another scripts this path again.
    cloud.on("GET", kModelPath, Reply::json(404, "{}"));
  }

  // Blocks until the task is over, so the outcome and the recorded requests are complete when it
  // returns. Without a model the run looks one up first, on kModelPath.
  AgentOutcome run(std::uint32_t max_steps, std::optional<std::string> model = std::nullopt) {
    return testsupport::block_on(
        run_browser_agent_task(env, cloud.base(), "tok", "acct", "读取订单状态", std::move(model), max_steps));
  }

  // Leaves out the model lookup, which goes to another path.
  std::vector<Json> chat_bodies() const {
    std::vector<Json> out;
    for (const auto& r : cloud.requests_to(kChatPath)) out.push_back(Json::parse(r.body));
    return out;
  }

  // The setting outranks the cloud's answer, so a value in the environment of whoever runs the
  // tests would change the model these tests expect.
  ScopedEnv model_env{"VORLIX_AGENT_MODEL", nullptr};
  testsupport::FakeCloud cloud;
  testsupport::TempDir temp;
  const Registry registry = Registry::builtin();
  std::shared_ptr<Browser> browser = std::make_shared<Browser>();
  // Declared last so that it is destroyed first: it holds a pointer to `registry` above.
  AgentEnv env;
};

TEST_F(AgentFixture, AFirstReplyWithoutToolsAnswers) {
  cloud.on("POST", kChatPath, says("订单已发货"));
  auto outcome = run(20);
  EXPECT_EQ(outcome.stop.text(), "Answered");
  EXPECT_EQ(outcome.steps, 1u);
  EXPECT_EQ(outcome.final_text, "订单已发货");
  EXPECT_FALSE(outcome.fix_candidate);
  // The system prompt, the task and the answer.
  ASSERT_EQ(outcome.messages.size(), 3u);

  // The request: bearer, the model from the lookup's fallback, the tools, the two messages.
  auto requests = cloud.requests_to(kChatPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok");
  const Json body = Json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The whole set of keys is compared, so a field added to the request fails here until it is
  // listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "tool_choice", "tools"}));
  EXPECT_EQ(body["model"], "deepseek-chat");
  EXPECT_EQ(body["tool_choice"], "auto");
  ASSERT_EQ(body["tools"].size(), 28u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "browser.snapshot");
  // The one tool the loop answers itself comes last, after the 27 others; inserting a tool moves
  // the fixed positions used here.
  EXPECT_EQ(body["tools"][27]["function"]["name"], "commit_fix_candidate");
  EXPECT_EQ(body["tools"][27]["function"]["parameters"]["required"], Json::array({"selector_key", "new_selector"}));
  const Json& upload = body["tools"][21]["function"];
  EXPECT_EQ(upload["name"], "browser.upload");
  EXPECT_EQ(upload["parameters"]["properties"]["files"],
            (Json{{"description", "本地文件路径数组"}, {"items", {{"type", "string"}}}, {"type", "array"}}));
  EXPECT_EQ(upload["parameters"]["required"], Json::array({"selector", "files"}));
  // An optional argument is offered without a default in its schema.
  EXPECT_FALSE(body["tools"][7]["function"]["parameters"]["properties"]["amount"].contains("default"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The size counts UTF-8 bytes, not characters. An edit to the prompt that changes its length has
  // to change this number too.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 806u);
  EXPECT_EQ(body["messages"][1], (Json{{"content", "读取订单状态"}, {"role", "user"}}));
}

TEST_F(AgentFixture, ARunEndsAtItsStepLimit) {
  // No choices: answered with nothing to say.
  cloud.on("POST", kChatPath, Reply::json(200, R"({"choices": []})"));
  auto empty = run(20);
  EXPECT_EQ(empty.stop.text(), "Answered");
  EXPECT_EQ(empty.steps, 1u);
  EXPECT_FALSE(empty.final_text);
  // The empty turn still joins the conversation, with a null content.
  EXPECT_EQ(empty.messages.back(), (Json{{"content", nullptr}, {"role", "assistant"}}));

  // Drops the first run's request, so that the check for no chat request below speaks of run(0)
  // alone.
  cloud.clear_requests();
  auto none = run(0);
  EXPECT_EQ(none.stop.text(), "MaxSteps");
  EXPECT_EQ(none.steps, 0u);
  EXPECT_FALSE(none.final_text);
  EXPECT_TRUE(cloud.requests_to(kChatPath).empty());

  // A model that always calls tools: two requests, then the limit.
  cloud.on("POST", kChatPath, calls({{"browser.snapshot", "{}"}}));
  // The log still holds nothing from run(0), so the two requests counted below are this run's.
  auto busy = run(2);
  EXPECT_EQ(busy.stop.text(), "MaxSteps");
  EXPECT_EQ(busy.steps, 2u);
  EXPECT_FALSE(busy.final_text);
  EXPECT_EQ(cloud.requests_to(kChatPath).size(), 2u);
  // The last tool results are kept though the model never saw them.
  EXPECT_EQ(busy.messages.back()["role"], "tool");
  // The second request carried the system prompt, the task, the first call and its result. The
  // second call and its result came after it, and so are found only in the outcome.
  EXPECT_EQ(chat_bodies().back()["messages"].size(), 4u);
}

// A failed chat request counts as a step: two tool turns and the failing third make 3. No answer
// text is made up for such a run.
TEST_F(AgentFixture, ChatFailuresEndTheRunWithTheirText) {
  testsupport::RefusingPort refused;
  struct Case {
    const char* name;
    Reply third;
    // Only a prefix, because the parse failure goes on with details of the parser's own.
    std::string stop_prefix;
  };
  const Case cases[] = {
      {"bad gateway", Reply::json(502, "{\"error\":\"upstream\"}"), "LlmError(\"llm proxy HTTP 502 Bad Gateway\")"},
      {"token refused", Reply::json(401, "{}"), "LlmError(\"llm proxy HTTP 401 Unauthorized\")"},
      {"not json", Reply::json(200, "<html>"), "LlmError(\"llm proxy 解析失败: "},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    cloud.on_sequence("POST", kChatPath, {calls({{"browser.snapshot", "{}"}}), calls({{"browser.back", "{}"}}), c.third});
    auto outcome = run(20);
    EXPECT_EQ(outcome.steps, 3u) << c.name;
    EXPECT_EQ(outcome.stop.kind, StopReason::Kind::llm_error) << c.name;
    EXPECT_TRUE(outcome.stop.text().starts_with(c.stop_prefix)) << c.name << ": " << outcome.stop.text();
    EXPECT_FALSE(outcome.final_text) << c.name;
  }

  // The model is given, so no lookup comes first, and the refused connection is the first chat
  // request: one step.
  auto unreachable = testsupport::block_on(
      run_browser_agent_task(env, "http://127.0.0.1:" + std::to_string(refused.port()), "tok", "acct", "t", "m", 5));
  EXPECT_EQ(unreachable.steps, 1u);
  // `error` is the bare message; text() wraps the same message as LlmError("...").
  EXPECT_TRUE(unreachable.stop.error.starts_with("llm proxy 请求失败: ")) << unreachable.stop.error;

  // The token never goes over plain HTTP to another machine.
  auto remote = testsupport::block_on(
      run_browser_agent_task(env, "http://192.0.2.1:4100", "tok", "acct", "t", "m", 5));
  EXPECT_EQ(remote.stop.error, "llm proxy 请求失败: 拒绝经明文 HTTP 向非本机地址发送登录凭证: http://192.0.2.1:4100/api/v1");
}

// The loop takes the candidate from the call's arguments. The second reply sends an empty selector
// and then unparsable arguments: neither replaces the candidate of the first, yet both are
// answered with ok, so the model carries on.
TEST_F(AgentFixture, TheModelCanReportARepairedSelector) {
  cloud.on_sequence("POST", kChatPath,
                    {calls({{"browser.snapshot", "{}"},
                            {"commit_fix_candidate", R"({"selector_key":"login.signInButton","new_selector":"#signIn"})"}}),
                     calls({{"commit_fix_candidate", R"({"selector_key":"login.signInButton","new_selector":""})"},
                            {"commit_fix_candidate", "not json"}}),
                     says("已修复并登录")});
  auto outcome = run(20);
  EXPECT_EQ(outcome.stop.text(), "Answered");
  EXPECT_EQ(outcome.steps, 3u);
  ASSERT_TRUE(outcome.fix_candidate);
  EXPECT_EQ(outcome.fix_candidate->selector_key, "login.signInButton");
  EXPECT_EQ(outcome.fix_candidate->new_selector, "#signIn");
  std::vector<std::string> results;
  for (const auto& m : outcome.messages) {
    if (m["role"] == "tool") results.push_back(m["tool_call_id"].get<std::string>() + " " + m["content"].get<std::string>());
  }
  // Two replies of two calls each, hence the repeated ids.
  EXPECT_EQ(results, (std::vector<std::string>{"call_1 {\"ok\":true}", "call_2 {\"ok\":true}", "call_1 {\"ok\":true}",
                                               "call_2 {\"ok\":true}"}));
  // Of the five calls only the snapshot is a browser command; reporting a selector stays inside
  // the loop.
  ASSERT_EQ(browser->asked.size(), 1u);
  EXPECT_EQ(browser->asked[0].first, "browser.snapshot@acct");
}

// A reply may carry any number of calls: at most the per-reply bound of them run, and
// over a whole run at most the per-run bound; the calls beyond are answered once per reply.
TEST_F(AgentFixture, ToolCallsAreBoundedPerReplyAndPerRun) {
  const ToolCallLimits limits;
  // Far beyond one reply's bound, while `full` below meets that bound exactly and so is refused
  // only by the run's bound.
  std::vector<std::pair<std::string, std::string>> flood(1000, {"browser.scroll", "{}"});
  std::vector<std::pair<std::string, std::string>> full(limits.per_reply, {"browser.snapshot", "{}"});
  cloud.on_sequence("POST", kChatPath, {calls(flood), calls(full)});
  // After the flood, the same full reply again and again.
  auto outcome = run(20);
  EXPECT_EQ(outcome.stop.text(), "MaxSteps");
  EXPECT_EQ(outcome.steps, 20u);

  // Each call kept in the conversation has its one result, in order; a refusal is the
  // last result of its reply.
  std::size_t ran = 0;
  std::vector<Json> refusals;
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    const Json& m = outcome.messages[i];
    if (m["role"] != "assistant") continue;
    // The conversation keeps the calls that ran plus one that carries the refusal: 17 for the
    // flood, 16 for a reply that ran whole, 9 for the one cut halfway, and 1 for a reply refused
    // entirely.
    const std::size_t kept = m["tool_calls"].size();
    for (std::size_t k = 0; k < kept; ++k) {
      // The results follow their assistant message directly, in the order of its calls, which is
      // what the chat format expects.
      const Json& result = outcome.messages.at(i + 1 + k);
      ASSERT_EQ(result["tool_call_id"], m["tool_calls"][k]["id"]);
      // A tool's result is JSON text inside a string, so it is parsed before it is compared.
      const Json value = Json::parse(result["content"].get<std::string>());
      if (value == Json{{"ok", true}}) {
        // The flood's refusal comes from the per-reply bound and later calls may still run after
        // it. The second refusal is the run's bound, after which no call may run, so at most one
        // refusal may precede any call that ran.
        EXPECT_EQ(refusals.size(), refusals.empty() ? 0u : 1u) << "a call ran after the run's bound was reached";
        ++ran;
      } else {
        EXPECT_EQ(k + 1, kept) << "a refusal is answered once, last";
        refusals.push_back(value);
      }
    }
  }
  EXPECT_EQ(ran, limits.per_run);
  // The flood: 16 ran, 984 refused at once. Then full replies until the run's bound is met
  // halfway through the 12th; the 8 after it, and every full reply after that, refused.
  ASSERT_EQ(refusals.size(), 9u);
  EXPECT_EQ(refusals[0], (Json{{"error", fmt::format(kReplyCallsRefused, limits.per_reply, 1000 - limits.per_reply)}}));
  // The flood ran 16 and eleven full replies ran 176, making 192. The twelfth full reply has 8
  // calls left before the bound of 200, so its other 8 are refused.
  EXPECT_EQ(refusals[1], (Json{{"error", fmt::format(kRunCallsRefused, limits.per_run, 8)}}));
  // 20 steps less the flood, the eleven whole replies and the cut one leave 7 replies refused in
  // full, each with 16 calls. With the two refusals above that makes 9.
  for (std::size_t r = 2; r < refusals.size(); ++r) {
    EXPECT_EQ(refusals[r], (Json{{"error", fmt::format(kRunCallsRefused, limits.per_run, limits.per_reply)}})) << r;
  }
  std::lock_guard lock(browser->mutex);
  EXPECT_EQ(browser->asked.size(), limits.per_run);
}

// A model that answers every turn with tens of thousands of calls (a reply just under the
// chat reply cap): the calls beyond the bounds are answered once per reply, and what goes
// back to the model stays within the history bound however long the run.
TEST_F(AgentFixture, AFloodOfCallsIsAnsweredOnceAndTheHistoryStaysBounded) {
  const ToolCallLimits limits;
  constexpr std::size_t kCalls = 30'000;
  constexpr std::uint32_t kSteps = 20;
  std::vector<std::pair<std::string, std::string>> flood(kCalls, {"browser.scroll", "{}"});
  const Reply reply = calls(flood);
  // Checks the test's own input: a reply beyond 8 MiB would test the cap on replies rather than
  // the bounds on calls.
  ASSERT_LT(reply.body.size(), 8u << 20);
  cloud.on("POST", kChatPath, reply);
  auto outcome = run(kSteps);
  EXPECT_EQ(outcome.stop.text(), "MaxSteps");
  EXPECT_EQ(outcome.steps, kSteps);

  // Every request the model received stayed within the bound, the last one included.
  const auto requests = cloud.requests_to(kChatPath);
  ASSERT_EQ(requests.size(), kSteps);
  // kHistoryLimit bounds the messages; the extra 64 KiB leaves room for the rest of the body, such
  // as the tool list and the model.
  for (const auto& r : requests) EXPECT_LE(r.body.size(), kHistoryLimit + (64u << 10));

  // Each reply: the calls that ran, each with its result, then one answer for the rest.
  std::size_t ran = 0;
  std::size_t replies = 0;
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    const Json& m = outcome.messages[i];
    if (m["role"] != "assistant") continue;
    ++replies;
    ASSERT_TRUE(m.contains("tool_calls"));
    const std::size_t kept = m["tool_calls"].size();
    // Even a reply whose calls are all refused keeps one, since the refusal needs a call to
    // answer.
    ASSERT_GE(kept, 1u);
    ASSERT_LE(kept, limits.per_reply + 1u);
    // The last result of this reply sits at i + kept; the reads below go that far.
    ASSERT_LE(i + kept, outcome.messages.size() - 1);
    for (std::size_t k = 0; k < kept; ++k) {
      const Json& result = outcome.messages[i + 1 + k];
      ASSERT_EQ(result["role"], "tool");
      EXPECT_EQ(result["tool_call_id"], m["tool_calls"][k]["id"]);
    }
    const std::string last = outcome.messages[i + kept]["content"].get<std::string>();
    // One kept call carries the refusal, so kept - 1 ran. The first reply keeps 17 and refuses
    // 30,000 - 16 = 29,984.
    const std::size_t refused = kCalls - (kept - 1);
    // The refusal's own words tell which bound cut the reply: this phrase, "this task", belongs to
    // the run's bound. The count in the message must be right in either case.
    const bool run_bound = last.find("本次任务") != std::string::npos;
    const std::string expected = run_bound ? fmt::format(kRunCallsRefused, limits.per_run, refused)
                                           : fmt::format(kReplyCallsRefused, limits.per_reply, refused);
    EXPECT_EQ(Json::parse(last), (Json{{"error", expected}})) << replies;
    // Twelve replies run 16 calls each, the thirteenth runs the 8 left, and the seven after it run
    // none: 200 in all.
    ran += kept - 1;
  }
  EXPECT_EQ(replies, kSteps);
  EXPECT_EQ(ran, limits.per_run);
  std::lock_guard lock(browser->mutex);
  EXPECT_EQ(browser->asked.size(), limits.per_run);
}

// Results that together outgrow the bound: the oldest lose their text first, every call
// keeps its answer, and the latest results reach the model whole.
TEST_F(AgentFixture, TheHistorySentBackLeavesOutTheOldestFirst) {
  const ToolCallLimits limits;
  // Long enough to fill the history quickly, yet short enough to escape the cut of a single
  // result, so what gets shortened is the history's doing.
  browser->answer = Json{{"snapshot", std::string(30'000, 'x')}};
  std::vector<std::pair<std::string, std::string>> full(limits.per_reply, {"browser.snapshot", "{}"});
  cloud.on("POST", kChatPath, calls(full));
  // 160 calls also stay below the run's bound of 200, so no refusal mixes with the results
  // measured here.
  constexpr std::uint32_t kSteps = 10;  // 160 calls of ~30 KB: far above the bound
  auto outcome = run(kSteps);
  EXPECT_EQ(outcome.steps, kSteps);

  const auto requests = cloud.requests_to(kChatPath);
  ASSERT_EQ(requests.size(), kSteps);
  for (const auto& r : requests) EXPECT_LE(r.body.size(), kHistoryLimit + (64u << 10));
  const Json last = Json::parse(requests.back().body)["messages"];
  // The tenth request goes out before the tenth reply exists, so it holds nine replies of 17
  // messages after the system prompt and the task: 2 + 9 * 17 = 155.
  ASSERT_EQ(last.size(), 2u + (kSteps - 1) * (1u + limits.per_reply));
  EXPECT_EQ(last[0]["role"], "system");
  EXPECT_EQ(last[1]["content"], "读取订单状态");
  std::vector<std::size_t> result_sizes;
  // From one assistant message to the next: the message itself and its 16 results.
  for (std::size_t i = 2; i < last.size(); i += 1 + limits.per_reply) {
    ASSERT_EQ(last[i]["role"], "assistant");
    ASSERT_EQ(last[i]["tool_calls"].size(), limits.per_reply);
    for (std::size_t k = 0; k < limits.per_reply; ++k) {
      const Json& result = last[i + 1 + k];
      ASSERT_EQ(result["tool_call_id"], last[i]["tool_calls"][k]["id"]);
      EXPECT_EQ(last[i]["tool_calls"][k]["function"]["name"], "browser.snapshot");
      result_sizes.push_back(result["content"].get<std::string>().size());
    }
  }
  // Index 3 is the oldest result of the run. Its text gives way to a short notice while its
  // message and id remain, so its call still has an answer.
  EXPECT_TRUE(last[3]["content"].get<std::string>().starts_with("(较早的内容已省略")) << last[3]["content"];
  // The last 16 entries are the newest reply's results. A whole one is the 30,000 characters plus
  // the JSON around them, hence more than 30,000.
  for (std::size_t k = result_sizes.size() - limits.per_reply; k < result_sizes.size(); ++k) {
    EXPECT_GT(result_sizes[k], 30'000u) << "the latest results are whole";
  }
  // Notices are short and whole results long, so sizes that never fall with age prove that no
  // newer result was dropped while an older one was kept.
  EXPECT_TRUE(std::is_sorted(result_sizes.begin(), result_sizes.end())) << "only the oldest are left out";
}

TEST_F(AgentFixture, ToolsRunOnlyAsOfferedAndWithinTheTaskDirectory) {
  const std::string big(agent_loop::kToolResultLimit + 100, 'x');
  // Answers every command in this test with more than one result may hold, so the cut can be seen
  // on the last one.
  browser->answer = Json{{"snapshot", big}};
  cloud.on_sequence("POST", kChatPath,
                    {calls({{"api.request", R"({"method":"DELETE","path":"shops/1"})"},
                            {"lifecycle.list", "{}"},
                            {"browser.fill", "{not json"},
                            {"browser.screenshot", R"({"output":"../../etc/shot.png"})"},
                            {"browser.screenshot", R"({"output":"/etc/shot.png"})"},
                            {"browser.upload", R"({"selector":"#f","files":["/etc/passwd"]})"},
                            {"browser.screenshot", R"({"output":"shots/a.png"})"},
                            {"browser.upload", R"({"selector":"#f","files":["shots/a.png"]})"},
                            {"browser.download", R"({"dir":"/home/someone/.config/autostart"})"},
                            {"browser.download", R"({"dir":"saved"})"},
                            {"browser.snapshot", "{}"}}),
                     says("done")});
  auto outcome = run(20);
  EXPECT_EQ(outcome.stop.text(), "Answered");
  std::vector<std::string> results;
  for (const auto& m : outcome.messages) {
    if (m["role"] == "tool") results.push_back(m["content"].get<std::string>());
  }
  ASSERT_EQ(results.size(), 11u);
  // A command that was not offered to the model is answered as an unknown one, and the run goes
  // on.
  EXPECT_EQ(results[0], R"({"error":"未知命令: api.request"})");
  EXPECT_EQ(results[1], R"({"error":"未知命令: lifecycle.list"})");
  // Arguments that do not parse are read as an empty object, so the first thing missed is the
  // required selector.
  EXPECT_EQ(results[2], R"({"error":"缺少必填参数 selector"})");
  EXPECT_EQ(results[3], R"({"error":"路径必须位于本次任务目录内: ../../etc/shot.png"})");
  EXPECT_EQ(results[4], R"({"error":"路径必须位于本次任务目录内: /etc/shot.png"})");
  EXPECT_EQ(results[5], R"({"error":"路径必须位于本次任务目录内: /etc/passwd"})");
  EXPECT_EQ(results[8], R"({"error":"路径必须位于本次任务目录内: /home/someone/.config/autostart"})");
  // The 64 bytes beyond the limit leave room for the notice that the text was cut.
  EXPECT_LE(results[10].size(), agent_loop::kToolResultLimit + 64);
  EXPECT_NE(results[10].find("已截断"), std::string::npos);
  // Nothing reached the cloud but the chat; the browser saw the three task-directory paths.
  for (const auto& r : cloud.requests()) EXPECT_TRUE(r.path == kChatPath || r.path == kModelPath) << r.path;
  // The screenshot, the upload, the download into "saved" and the snapshot, in that order; the
  // other seven calls were answered without the browser.
  ASSERT_EQ(browser->asked.size(), 4u);
  const std::string shot = browser->asked[0].second["output"].get<std::string>();
  EXPECT_TRUE(shot.starts_with(temp.path().string())) << shot;
  EXPECT_TRUE(shot.ends_with("/shots/a.png")) << shot;
  // The same relative name resolves to the same file in both tools, so what the run saved it can
  // also upload.
  EXPECT_EQ(browser->asked[1].second["files"], Json::array({shot}));
  EXPECT_EQ(browser->asked[2].first, "browser.download@acct");
  // Two levels above shots/a.png is the task directory itself.
  EXPECT_EQ(browser->asked[2].second["dir"], (fs::path(shot).parent_path().parent_path() / "saved").string());
  // The task directory goes with the run.
  EXPECT_FALSE(fs::exists(fs::path(shot).parent_path().parent_path()));
}

// The agent reads what it opens: this machine's services, the local link and the
// account browser's DevTools port are refused before the browser is asked; web pages,
// including ones on the ports next to it, open.
TEST_F(AgentFixture, NavigationStaysOffThisMachineAndItsDevToolsPort) {
  testsupport::TempHome home;
  constexpr std::uint16_t kDevToolsPort = 45123;
  browser_registry::LaunchedBrowser launched;
  launched.account_id = "acct";
  launched.cdp_port = kDevToolsPort;
  launched.pid = 4242;
  launched.cdp_url = fmt::format("ws://127.0.0.1:{}/devtools/browser/x", kDevToolsPort);
  // The port is known from this record of the account's browser. Without it, the devtools.example
  // case below would have nothing to be refused by.
  ASSERT_TRUE(browser_registry::upsert_shared_state(launched));

  struct Case {
    std::string tool;
    Json args;
    bool refused;
  };
  auto go = [](std::string url) { return Json{{"url", std::move(url)}}; };
  const Case cases[] = {
      {"browser.goto", go(fmt::format("http://127.0.0.1:{}/json/list", kDevToolsPort)), true},
      {"browser.navigate", go("http://127.0.0.1:8080/"), true},
      {"browser.goto", go("http://127.5.6.7/"), true},
      {"browser.goto", go("http://2130706433/json/list"), true},
      {"browser.goto", go("http://0x7f.1/"), true},
      {"browser.goto", go("http://0177.0.0.1/"), true},
      {"browser.goto", go("http://localhost:3000/"), true},
      {"browser.goto", go("http://admin.localhost/"), true},
      {"browser.goto", go("http://0.0.0.0:8080/"), true},
      {"browser.goto", go("http://169.254.169.254/latest/meta-data/"), true},
      {"browser.goto", go("http://[::1]:8080/"), true},
      {"browser.goto", go("http://[fe80::1]/"), true},
      {"browser.goto", go("http://[::ffff:127.0.0.1]/"), true},
      {"browser.tab", Json{{"op", "new"}, {"target", "http://127.0.0.1/"}}, true},
      // A name that reaches this machine still meets the DevTools port.
      {"browser.goto", go(fmt::format("http://devtools.example:{}/json/list", kDevToolsPort)), true},
      {"browser.goto", go("https://sellercentral.amazon.com/orders"), false},
      {"browser.goto", go(fmt::format("https://shop.example:{}/", kDevToolsPort + 1)), false},
      {"browser.goto", go("http://10.0.0.5/"), false},
      {"browser.goto", go("http://128.0.0.1/"), false},
      {"browser.goto", go("http://169.255.0.1/"), false},
      {"browser.goto", go("http://localhost.shop.example/"), false},
      {"browser.tab", Json{{"op", "new"}}, false},
      {"browser.tab", Json{{"op", "list"}}, false},
      {"browser.snapshot", Json::object(), false},
  };
  RegistryToolExec tools(registry, env.engines, "acct", {"browser.goto", "browser.navigate", "browser.tab", "browser.snapshot"},
                         temp.path());
  for (const auto& c : cases) {
    // The recorder is shared by the whole table, so only growth shows that this very call got
    // through.
    const std::size_t asked_before = browser->asked.size();
    auto got = testsupport::block_on(tools.exec(c.tool, c.args));
    const bool reached_browser = browser->asked.size() > asked_before;
    if (c.refused) {
      // Stops the test here, since the lines below read the error, which a successful result does
      // not have.
      ASSERT_FALSE(got.has_value()) << c.args.dump();
      EXPECT_EQ(got.error().kind, CommandErrc::refused) << c.args.dump();
      EXPECT_TRUE(got.error().message.starts_with("agent 不能打开本机或本地链路地址")) << got.error().message;
      EXPECT_FALSE(reached_browser) << c.args.dump();
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(got.has_value()) << c.args.dump() << ": " << got.error().message;
      EXPECT_TRUE(reached_browser) << c.args.dump();
    }
  }
}

// A name or an address of this machine is refused as its loopback address is, before
// the browser is asked: one of its interface addresses, and a name that resolves to it.
TEST_F(AgentFixture, NavigationStaysOffThisMachinesOwnAddresses) {
  std::vector<std::string> targets;
  for (const auto& address : page_guard::interface_addresses()) {
    // Loopback is covered by the table of the test above.
    if (address.is_loopback()) continue;
    // interface_addresses builds IPv6 addresses from their bytes alone, so the text carries no
    // scope that a URL could not hold.
    targets.push_back(address.is_v4() ? fmt::format("http://{}:8080/", address.to_string())
                                      : fmt::format("http://[{}]:8080/", address.to_v6().to_string()));
  }
  // Skipped rather than passed, since the loop below would check nothing.
  if (targets.empty()) GTEST_SKIP() << "this machine has no address beside loopback";
  RegistryToolExec tools(registry, env.engines, "acct", {"browser.goto"}, temp.path());
  for (const auto& target : targets) {
    auto got = testsupport::block_on(tools.exec("browser.goto", Json{{"url", target}}));
    ASSERT_FALSE(got.has_value()) << target;
    EXPECT_EQ(got.error().message, fmt::format(kLocalPageRefused, target));
  }
  EXPECT_TRUE(browser->asked.empty());
}

TEST(PageGuard, KnowsTheAddressesOfThisMachine) {
  namespace ip = boost::asio::ip;
  // Passed in rather than read from the system, so the table holds on any machine; both are
  // documentation addresses.
  const std::vector<ip::address> own = {ip::make_address("198.51.100.7"), ip::make_address("2001:db8::7")};
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.9.8.7", true},          {"::1", true},
      {"::ffff:127.0.0.1", true},  {"0.0.0.0", true},            {"::", true},
      {"169.254.169.254", true},   {"fe80::1", true},            {"198.51.100.7", true},
      {"::ffff:198.51.100.7", true}, {"2001:db8::7", true},      {"198.51.100.8", false},
      {"2001:db8::8", false},      {"93.184.216.34", false},     {"10.0.0.1", false},
  };
  for (const auto& [text, local] : cases) EXPECT_EQ(page_guard::is_local_address(ip::make_address(text), own), local) << text;
  // The same address with no interfaces listed, which shows that the match above came from the
  // list.
  EXPECT_FALSE(page_guard::is_local_address(ip::make_address("198.51.100.7"), {}));

  // As a page's host: written as an address of one of its interfaces, or a name.
  auto reaches = [](const std::string& page) { return page_guard::reaches_this_machine(*url::parse_absolute(page)); };
  for (const auto& address : page_guard::interface_addresses()) {
    const std::string host = address.is_v4() ? address.to_string() : "[" + address.to_v6().to_string() + "]";
    if (address.is_v6() && address.to_v6().is_link_local()) continue;  // written with a scope in no URL
    EXPECT_TRUE(reaches("http://" + host + ":3000/")) << host;
  }
  // The trailing dot marks a fully qualified name and must not hide localhost.
  EXPECT_TRUE(reaches("http://localhost.:3000/"));
  EXPECT_TRUE(reaches("http://[::ffff:7f00:1]/"));
  // A name that does not resolve leads nowhere here.
  EXPECT_FALSE(reaches("http://shop.invalid/"));
  // The .invalid ending is reserved and should never resolve, so a familiar name in front of it
  // changes nothing.
  EXPECT_FALSE(reaches("https://sellercentral.amazon.com.invalid/orders"));
}

// What a frame shows counts as this machine's when it is a local file or a web page (or
// a blob of one) whose host is this machine; a name the resolver does not know is not.
TEST(PageGuard, KnowsWhichFramesShowThisMachinesContent) {
  // A blob address is judged by the address inside it. Schemes other than file, http and https are
  // not this machine's, nor is text that does not parse as an absolute URL, such as the empty one.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/admin", true},
      {"https://localhost/", true},
      {"http://[::1]/", true},
      {"file:///home/someone/notes.txt", true},
      {"blob:http://127.0.0.1:3000/6f1c2d3e-0000-4000-8000-000000000000", true},
      {"http://no-such-name.invalid/", false},
      {"https://198.51.100.7/orders", false},
      {"about:blank", false},
      {"data:text/html,<h1>x</h1>", false},
      {"chrome-error://chromewebdata/", false},
      {"", false},
  };
  for (const auto& [page, local] : cases) {
    EXPECT_EQ(testsupport::block_on(page_guard::shows_local_page(testsupport::run_time(), page)), local) << page;
  }
}

// The cookies of this machine's sites stay out of what the agent reads.
TEST_F(AgentFixture, ListsNoCookieOfThisMachinesSites) {
  // One domain is written with a leading dot, as cookies for a whole domain are, and it must still
  // be recognised as this machine.
  browser->answer = Json{{"cookies", Json::array({Json{{"domain", "localhost"}, {"name", "a"}},
                                                  Json{{"domain", ".127.0.0.1"}, {"name", "b"}},
                                                  Json{{"domain", ".sellercentral.amazon.com"}, {"name", "c"}}})}};
  RegistryToolExec tools(registry, env.engines, "acct", {"browser.cookies"}, temp.path());
  auto listed = testsupport::block_on(tools.exec("browser.cookies", Json::object()));
  ASSERT_TRUE(listed) << listed.error().message;
  // The filter works on the engine's answer; the cookie that remains is passed on unchanged.
  EXPECT_EQ((*listed)["cookies"], Json::array({Json{{"domain", ".sellercentral.amazon.com"}, {"name", "c"}}}));
}

// The order is the caller's model, the setting, the cloud's answer, then the built-in fallback. A
// blank or empty value at one level passes the choice on to the next.
TEST_F(AgentFixture, TheModelComesFromTheCallerTheSettingOrTheCloud) {
  auto model = [&](std::optional<std::string> given) {
    return testsupport::block_on(resolve_default_model(env, cloud.base(), "tok", std::move(given)));
  };
  EXPECT_EQ(model(std::nullopt), "deepseek-chat");
  // Replaces the 404 scripted by the fixture.
  cloud.on("GET", kModelPath, Reply::json(200, R"({"model":"org-model"})"));
  EXPECT_EQ(model(std::nullopt), "org-model");
  EXPECT_EQ(model(" \t"), "org-model");
  EXPECT_EQ(model("mine"), "mine");
  EXPECT_EQ(cloud.requests_to(kModelPath).back().headers.at("authorization"), "Bearer tok");
  {
    // Ends with its block, so the checks after it run without the setting.
    ScopedEnv set("VORLIX_AGENT_MODEL", "env-model");
    EXPECT_EQ(model(std::nullopt), "env-model");
    // Blankness is only tested for: a name with spaces around it is used as it was given, not
    // trimmed.
    EXPECT_EQ(model(" mine "), " mine ");
  }
  {
    ScopedEnv blank("VORLIX_AGENT_MODEL", "  ");
    EXPECT_EQ(model(std::nullopt), "org-model");
  }
  cloud.on("GET", kModelPath, Reply::json(200, R"({"model":""})"));
  EXPECT_EQ(model(std::nullopt), "deepseek-chat");
}

// Malformed parts of a message are replaced by empty values rather than dropping the call, so each
// call can still be answered in its place.
TEST(AgentLoop, ReadsTheModelsMessages) {
  auto turn = parse_openai_message(Json::parse(R"({"content":"hi","tool_calls":[
      {"id":"a","function":{"name":"browser.click","arguments":"{\"selector\":\"e1\"}"}},
      {"id":7,"function":{"name":"x","arguments":"{bad"}},
      {"function":{"arguments":{"as":"object"}}},
      {"id":"d"}]})"));
  EXPECT_EQ(turn.content, "hi");
  ASSERT_EQ(turn.tool_calls.size(), 4u);
  EXPECT_EQ(turn.tool_calls[0].arguments, (Json{{"selector", "e1"}}));
  // An id that is not a string is read as empty.
  EXPECT_EQ(turn.tool_calls[1].id, "");
  EXPECT_EQ(turn.tool_calls[1].arguments, Json::object());
  // Arguments given as an object instead of a string are taken as they are.
  EXPECT_EQ(turn.tool_calls[2].arguments, (Json{{"as", "object"}}));
  EXPECT_EQ(turn.tool_calls[2].name, "");
  // Without a function there are no arguments at all, which stays distinct from the empty object
  // that unparsable text becomes.
  EXPECT_TRUE(turn.tool_calls[3].arguments.is_null());
  EXPECT_FALSE(parse_openai_message(Json{{"content", 5}}).content);
  EXPECT_TRUE(parse_openai_message(nullptr).tool_calls.empty());

  // Quotes and line breaks are escaped, so the text stays on one line.
  EXPECT_EQ((StopReason{StopReason::Kind::llm_error, "a \"b\"\n"}).text(), "LlmError(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(bounded("短"), "短");
  // The limit counts bytes, and the first Chinese character takes three of them, starting at the
  // last byte allowed. The cut has to fall before that character, or it would leave broken UTF-8.
  const std::string cut = bounded(std::string(kToolResultLimit - 1, 'a') + "汉字");
  EXPECT_TRUE(cut.starts_with(std::string(kToolResultLimit - 1, 'a') + "…")) << cut.substr(kToolResultLimit - 4);
}

}  // namespace
}  // namespace vorlix::browser_agent::agent_loop
