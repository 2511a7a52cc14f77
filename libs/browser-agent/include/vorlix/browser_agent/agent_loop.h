#pragma once
// The browser agent: completes a task given in plain language in the logged-in browser
// of one account, as a tool-calling loop over a language model reached through the
// cloud's OpenAI-compatible chat proxy. Its tools are the browser commands, plus one
// with which the model reports a repaired CSS selector.
//
//   AgentEnv env{rt, cloud_endpoint, &agent_registry, engines, temp_root};
//   auto outcome = co_await run_browser_agent_task(env, base, token, account, "读取昨天订单状态", {}, 20);
//
// Every failure ends the loop with a stop reason; the outcome always comes back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/command_registry/command.h"
#include "vorlix/command_registry/engines.h"
#include "vorlix/command_registry/registry.h"
#include "vorlix/browser_agent/page_guard.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_agent::agent_loop {

namespace fs = std::filesystem;
using command_registry::CommandResult;
using command_registry::Engines;
using command_registry::Registry;

inline constexpr char kCommitFixTool[] = "commit_fix_candidate";
inline constexpr char kDefaultModel[] = "deepseek-chat";
inline constexpr std::uint32_t kDefaultMaxSteps = 20;
// The most of one tool result (page text, snapshots) quoted back to the model.
inline constexpr std::size_t kToolResultLimit = 32 * 1024;
inline constexpr char kOutsideTaskDir[] = "路径必须位于本次任务目录内: {}";
// The agent reads whatever it opens: this machine's own services (the browser's DevTools
// listing among them) and the local link stay closed to it. A person's own browser
// commands are not bound by this.
inline constexpr char kLocalPageRefused[] =
    "agent 不能打开本机或本地链路地址、也不能打开浏览器调试端口,已拒绝: {}(请改用公网网页地址)";
// The page the tool is on shows this machine's content (a tab left open on it, a page
// restored from the browser's history): the agent neither reads nor works on it.
inline constexpr char kLocalPageShown[] =
    "当前标签页显示的是本机或本地链路页面,agent 不读取也不操作它: {}(请先用 browser.goto 打开公网网页,或用 browser.tab 切换到其他标签页)";
// Where a guarded run's downloads go: its own task directory, removed when the run ends.
inline constexpr char kRunDownloads[] = "本次任务中浏览器下载的文件保存到任务目录 {}(任务结束后删除;浏览器随后恢复原来的下载位置)";
// The account's browser could not be held off this machine for the agent: its browser
// commands are not run.
inline constexpr char kPagesUnguarded[] =
    "无法在账号浏览器上拦截本机地址,浏览器命令未执行: {}(请确认账号浏览器在运行后重试)";
// The system's random source failed: the task has no private directory to work in.
inline constexpr char kNoTaskDirName[] = "系统随机数源不可用，无法创建任务目录，请稍后重试";

// One model reply may ask for any number of tool calls, and each browser command is a
// tool run of up to its time limit: the calls run are bounded per reply and per run.
// Calls beyond a bound are not run. The conversation keeps of such a reply the calls that
// ran and the first refused one, which is answered for all the rest in one short result.
struct ToolCallLimits {
  std::uint32_t per_reply = 16;
  std::uint32_t per_run = 200;
};
// The bound reached, and how many calls (this one and those after it) were not run.
inline constexpr char kReplyCallsRefused[] = "本回合工具调用已达上限({} 次),此调用及其后共 {} 个调用未执行;请分步少量调用";
inline constexpr char kRunCallsRefused[] = "本次任务工具调用已达上限({} 次),此调用及其后共 {} 个调用未执行;请直接总结结果";

// The most bytes of conversation sent back to the model after the system prompt and the
// task: beyond it the oldest replies' texts and tool results are left out, each replaced
// by a short note, so the calls that ran keep their place and the latest ones their results.
inline constexpr std::size_t kHistoryLimit = 2u << 20;
inline constexpr char kLeftOut[] = "(较早的内容已省略,原 {} 字节)";

struct ToolCall {
  std::string id;
  std::string name;
  json::Json arguments;
};

struct AssistantTurn {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  json::Json message;  // as received
};

struct FixCandidate {
  std::string selector_key;
  std::string new_selector;
};

struct StopReason {
  enum class Kind { answered, max_steps, llm_error };
  Kind kind = Kind::max_steps;
  std::string error;  // with llm_error

  // "Answered", "MaxSteps", or LlmError("<error, quoted with backslash escapes>").
  std::string text() const;
};

struct AgentOutcome {
  std::vector<json::Json> messages;
  std::optional<std::string> final_text;
  std::optional<FixCandidate> fix_candidate;
  StopReason stop;
  std::uint32_t steps = 0;  // chat requests made
};

// The chat back end.
class LlmChat {
 public:
  virtual ~LlmChat() = default;
  virtual boost::asio::awaitable<Result<AssistantTurn>> complete(
      const std::vector<json::Json>& messages, const json::Json& tools) = 0;
};

// The tool runner.
class ToolExec {
 public:
  virtual ~ToolExec() = default;
  virtual boost::asio::awaitable<CommandResult> exec(std::string name, json::Json args) = 0;
};

// The chat proxy of the cloud core API: POST {base}/platform/llm/openai/v1/chat/completions.
class ProxyLlmChat final : public LlmChat {
 public:
  ProxyLlmChat(cloud_client::Endpoint endpoint, std::string token, std::string model);
  boost::asio::awaitable<Result<AssistantTurn>> complete(const std::vector<json::Json>& messages,
                                                                             const json::Json& tools) override;

 private:
  cloud_client::Endpoint endpoint_;
  std::string token_;
  std::string model_;
};

// The DevTools browser URL of the account's browser, as its desktop program vouches for
// it (pw_cli::attested_endpoint), or why there is none.
using BrowserEndpoint = std::function<boost::asio::awaitable<std::expected<std::string, command_registry::CommandError>>(
    std::string account_id)>;

// Has the browser at `browser_ws` (its DevTools browser URL) save downloads again into the
// folder the person set for it (pw_verbs::downloads_again): that folder, nothing when the
// person set none, or why it could not.
using DownloadsBack = std::function<
    boost::asio::awaitable<std::expected<std::optional<std::string>, command_registry::CommandError>>(std::string browser_ws)>;

// Runs the tools offered to the model, and only those, through the registry for one
// account. File paths the model names (screenshots written, files uploaded, the download
// directory) must lie in the task's own directory; the pages it opens must lie outside
// this machine, its local link and the account browser's DevTools port. With
// `browser_endpoint`, each browser command runs only while a page guard (page_guard.h)
// holds the account's browser (which then saves downloads into the task directory), a
// command that reads or works on a page runs only while no frame of the tool's page shows
// this machine's content, and a command during which requests were refused answers with
// the refusal. Once a guard has let go of a browser, `downloads_back` has it save
// downloads where the person had it save them before.
class RegistryToolExec final : public ToolExec {
 public:
  RegistryToolExec(const Registry& registry, Engines engines, std::string account_id, std::set<std::string> offered,
                   fs::path task_dir, BrowserEndpoint browser_endpoint = {}, DownloadsBack downloads_back = {});
  ~RegistryToolExec() override;
  boost::asio::awaitable<CommandResult> exec(std::string name, json::Json args) override;
  // Ends the page guard: the browser opens local pages again and saves downloads where
  // it saved them before.
  boost::asio::awaitable<void> release();

 private:
  boost::asio::awaitable<std::optional<std::string>> local_page_refusal(std::string target) const;
  boost::asio::awaitable<std::optional<command_registry::CommandError>> hold_pages();
  boost::asio::awaitable<std::optional<command_registry::CommandError>> local_page_shown();
  boost::asio::awaitable<CommandResult> download_into_task_dir(json::Json args);
  boost::asio::awaitable<void> let_go(std::shared_ptr<page_guard::PageGuard> guard);

  const Registry& registry_;
  Engines engines_;
  std::string account_id_;
  std::set<std::string> offered_;
  fs::path task_dir_;
  BrowserEndpoint browser_endpoint_;
  DownloadsBack downloads_back_;
  std::shared_ptr<page_guard::PageGuard> guard_;
};

json::Json msg_system(std::string content);
json::Json msg_user(std::string content);
json::Json msg_tool_result(std::string id, std::string content);

// The nine-line system prompt.
std::string system_prompt();
// The schemas of the browser commands in table order.
json::Json browser_tool_schemas();
json::Json commit_fix_tool_schema();
AssistantTurn parse_openai_message(json::Json message);

// A tool result's text cut to kToolResultLimit bytes of whole characters, the cut said.
std::string bounded(std::string text);

boost::asio::awaitable<AgentOutcome> run_agent_loop(LlmChat& chat, ToolExec& tools, json::Json tool_schemas,
                                                    std::string task, std::uint32_t max_steps,
                                                    ToolCallLimits limits = {});

// What the agent runs with: the run time, how the cloud is reached, the agent's own
// registry (the built-in commands) and its engines, where task directories are made,
// where the account's browser is found for its page guard (empty: the browser engine
// drives no real browser, and nothing is guarded), and how the person's download folder
// is put back once a guard has gone (empty: nothing is put back).
struct AgentEnv {
  cloud_client::Endpoint cloud{"http://localhost:4100"};
  const Registry* registry = nullptr;
  Engines engines;
  fs::path temp_root;  // empty: the system temporary directory
  BrowserEndpoint browser_endpoint;
  DownloadsBack downloads_back;
};

// The caller's model when not blank; else VORLIX_AGENT_MODEL when not blank; else the
// enterprise's default model from the cloud; else "deepseek-chat".
boost::asio::awaitable<std::string> resolve_default_model(AgentEnv env, std::string core_base, std::string token,
                                                          std::optional<std::string> model);

boost::asio::awaitable<AgentOutcome> run_browser_agent_task(AgentEnv env, std::string core_base, std::string token,
                                                            std::string account_id, std::string task,
                                                            std::optional<std::string> model, std::uint32_t max_steps);

}  // namespace vorlix::browser_agent::agent_loop
