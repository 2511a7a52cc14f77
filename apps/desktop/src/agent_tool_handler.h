#pragma once
// The front end's browser-agent commands: one registry command run for an agent
// (`execute_agent_tool_call`), a fixed browser scenario for one account
// (`execute_batch_task_agent`), and the LLM browser agent (`run_browser_agent`). All of
// them dispatch on the desktop registry with the app name "seller".

#include <memory>
#include <string>
#include <vector>

#include "desktop_registry.h"
#include "dispatcher.h"

namespace vorlix::desktop {

inline constexpr char kTaskProgressEvent[] = "browser://task-progress";
inline constexpr char kNotSignedIn[] = "未登录(无当前用户 token)";
// The US seller console the "cookie" and "orders" scenarios open.
inline constexpr char kSellerConsoleOrigin[] = "https://sellercentral.amazon.com";

// A scenario's steps: (command, arguments); none for an unknown template (names match
// exactly).
std::optional<std::vector<std::pair<std::string, json::Json>>> batch_template(std::string_view name);

TaskBody execute_agent_tool_call(std::shared_ptr<const DesktopRegistry> registry);
TaskBody execute_batch_task_agent(std::shared_ptr<const DesktopRegistry> registry);
TaskBody run_browser_agent(std::shared_ptr<const DesktopRegistry> registry);

}  // namespace vorlix::desktop
