#pragma once
// The front end's commands over running account browsers: the list of running
// browsers, the verified close (`stop_account_browser_cmd`, `terminate_browser_agent`)
// and `kill_browser`; and the start-up pruning of the registry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/error/error.h"
#include "vorlix/launch/owned_children.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::desktop {

inline constexpr char kNoRunningBrowser[] = "账号 {} 没有运行中的浏览器";
inline constexpr char kExitIdentityUnknown[] = "浏览器退出身份不可确认";
inline constexpr char kExitUnconfirmed[] = "浏览器已关闭，但服务器会话结束未确认，网络和登录恢复后会重试";
inline constexpr char kApiBaseInvalid[] = "API地址无效";
inline constexpr char kProductionOnly[] = "仅支持生产HTTPS API";
inline constexpr char kSignInAgain[] = "请重新登录客户端";
inline constexpr char kKillFailed[] = "Failed to kill process {}: {}";
inline constexpr char kNotOurBrowser[] = "不是本应用记录的浏览器进程";

// What the verified close works with; `close_deps` gives the app's own.
struct CloseDeps {
  launch::OwnedChildren* children = nullptr;
  sync_engine::Registry* registry = nullptr;
  // Stops the account's login work; empty: nothing to stop.
  std::function<void(std::string_view account_id)> cancel_login_assist;
  std::chrono::milliseconds stop_limit{std::chrono::seconds(10)};
  // Blocking: writes the exit record and reports it (the app's PendingExits::confirmed).
  std::function<Status(std::string_view owner, std::string_view session_id, const cloud_client::Endpoint& cloud,
                       std::optional<std::string_view> token)>
      confirm_exit;
};
CloseDeps close_deps(AccountServices& services);

// Final sync with the pages frozen, stop through the browser's monitor, claim ended
// with a hand-off check, exit recorded and reported, registry entry removed.
boost::asio::awaitable<Status> terminate_browser_full(std::string account_id, cloud_client::Endpoint cloud,
                                                      std::string token, runtime::RunTime rt, CloseDeps deps);

// SIGTERM to a browser this app knows (a pid of the children table or of state.json);
// any other pid, 0 and values beyond the pid range are refused.
Status kill_known_browser(const launch::OwnedChildren& children, std::uint32_t pid);

TaskBody get_running_browsers();
TaskBody stop_account_browser(const cloud_client::Settings& cloud);
TaskBody terminate_browser_agent(const cloud_client::Settings& cloud);
TaskBody kill_browser();

// Setup step 8: fills the running-browser table and prunes dead registry entries, as a
// background task nothing waits for.
void start_registry_pruning(AccountServices& services);

}  // namespace vorlix::desktop
