#pragma once
// The login commands of an account's running browser: the login assistant's start and
// stop, and the automatic login (`login_account_cmd`), which runs the cloud's login
// playbook on the account's bound browser and reports "auto-login-phase" events.
// A playbook that names a selector its table lacks hands the page to the browser
// agent, behind the small interface below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"

namespace vorlix::desktop {

// What the browser agent reports of one run.
struct AgentOutcome {
  enum class Stop { answered, max_steps, llm_error };
  Stop stop = Stop::max_steps;
  std::optional<std::string> final_text;
  std::string llm_error;  // with llm_error
};

struct AgentTask {
  std::string base;
  std::string token;
  std::string account_id;
  std::string task;
  std::optional<std::string> model;  // none: the agent's default
  std::uint32_t max_steps = 20;
};

using BrowserAgent = std::function<boost::asio::awaitable<Result<AgentOutcome>>(AgentTask task)>;

// The agent of this build: none yet, so every hand-over ends as not finished.
inline constexpr char kAgentUnavailable[] = "browser agent is not available in this build";
BrowserAgent unavailable_agent();

// The longest a playbook may run: the shop's login stays taken while it does.
inline constexpr std::chrono::milliseconds kLoginRunLimit = std::chrono::minutes(30);

struct LoginSettings {
  cloud_client::Endpoint production;  // the only base a token is sent to
  BrowserAgent agent;                 // empty: unavailable_agent()
  std::chrono::milliseconds run_limit = kLoginRunLimit;
};

inline constexpr char kLoginAlreadyRunning[] = "login already running";
inline constexpr char kLoginSchemaOutdated[] = "服务端登录规则需要升级，当前可使用辅助填充模式";
inline constexpr char kLoginBaseRefused[] = "登录服务地址无效，请检查客户端配置";
// The playbook outlasted `run_limit` and was stopped.
inline constexpr char kLoginRunTimedOut[] = "自动登录超时，已停止";
inline constexpr std::size_t kAgentErrorLimit = 300;

// "zh" for a locale of white space only, else the locale unchanged.
std::string effective_locale(std::string_view locale);
// The hand-over text for a playbook that named `missing_key`: the key (from the cloud's
// playbook) is cut to kAgentErrorLimit bytes of whole characters and written as the
// interpreter's quoted, escaped error text, so it reads as data, not as instructions.
std::string agent_task_text(std::string_view missing_key);

TaskBody login_account(LoginSettings settings);
TaskBody start_login_assist_body(LoginSettings settings);
TaskBody stop_login_assist_body();

}  // namespace vorlix::desktop
