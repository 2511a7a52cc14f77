#pragma once
// Switching the login assistant on and off for one shop. Start takes the shop's login
// lock, hands it to the assistant's task for the assistant's whole life, and answers
// once the assistant has started or failed to; stop only moves the shop's generation
// on, and the assistant notices at its next check.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/login_assistant/watcher.h"

namespace vorlix::login_assistant {

inline constexpr char kAssistAlreadyRunning[] = "登录辅助已在运行，请等待当前任务或先停止辅助";

// The start command's body: success once the assistant runs, else the text for the user.
asio::awaitable<Status> start_login_assist(WatcherEnv env, AssistArgs args);

// The stop command's body.
Status stop_login_assist(const WatcherEnv& env, std::string_view shop_id);

}  // namespace vorlix::login_assistant
