#pragma once
// The front end's browser-agent commands: one registry command run for an agent
// (`execute_agent_tool_call`), a fixed browser scenario for one account
// (`execute_batch_task_agent`), and the LLM browser agent (`run_browser_agent`). All of
// them dispatch on the desktop registry with the app name "seller".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop_registry.h"
#include "dispatcher.h"
#include "vorlix/launch/results.h"

namespace vorlix::desktop {

inline constexpr char kTaskProgressEvent[] = "browser://task-progress";
inline constexpr char kNotSignedIn[] = "未登录(无当前用户 token)";
// The system's random source failed before a task started: nothing was run.
inline constexpr char kNoTaskIdText[] = "系统随机数源不可用，无法生成任务标识，请稍后重试";
// The US seller console the "cookie" and "orders" scenarios open.
inline constexpr char kSellerConsoleOrigin[] = "https://sellercentral.amazon.com";

// A scenario's steps: (command, arguments); none for an unknown template (names match
// exactly).
std::optional<std::vector<std::pair<std::string, json::Json>>> batch_template(std::string_view name);

// "未知任务模板: {name}，自定义任务需要安装 OpenClaw".
std::string unknown_template_text(std::string_view name);

// One scenario on the account's running browser: a "browser://task-progress" event
// ({accountId, message, taskId}) before each command, the commands one after another
// through the registry, the result (successful only when every command succeeded; the
// first failure is its error). An unknown template: its text, nothing run. The commands
// go to the browser of `browser_account` (empty: of `account`), the account a launch
// recorded its browser under.
boost::asio::awaitable<std::expected<launch::TaskResult, std::string>> run_batch_task(
    CallContext ctx, std::shared_ptr<const DesktopRegistry> registry, std::string account, std::string template_name,
    std::string browser_account = {});

TaskBody execute_agent_tool_call(std::shared_ptr<const DesktopRegistry> registry);
TaskBody execute_batch_task_agent(std::shared_ptr<const DesktopRegistry> registry);
TaskBody run_browser_agent(std::shared_ptr<const DesktopRegistry> registry);

}  // namespace vorlix::desktop
