#pragma once
// The account guard: while the cloud's session policy for an account asks for it, the
// credential inputs the system filled on the marketplace's sign-in pages of the
// account's browser are read-only. Every cycle fetches the policy, runs the protection
// script in each marketplace page and, when some page holds protected inputs,
// acknowledges the policy to the cloud. It ends once the account's browser session has
// left the shared browser state (closed, or launched anew).
//
//   auto ended = co_await run_account_guard(env, "shop1", base, jwt);   // error: a start check

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/attached_accounts/cloud.h"
#include "vorlix/runtime/waits.h"
#include "vorlix/error/error.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::attached_accounts {

struct AccountGuardEnv {
  runtime::RunTime rt;
  CloudAccess access;
  std::shared_ptr<runtime::WallClock> clock = runtime::system_wall_clock();
  std::chrono::milliseconds every{std::chrono::seconds(10)};    // from one cycle's end to the next start
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
};

// The in-page expression for the switch: returns the number of protected, filled,
// rendered inputs (0 on a page outside the marketplace origins, which it leaves alone).
std::string protection_script(bool on);

// Runs the start checks ("API地址无效", "保护策略需要生产HTTPS API", "浏览器未运行",
// "会话未就绪", "端口未就绪"), then cycles until the session ends; success then.
boost::asio::awaitable<Status> run_account_guard(AccountGuardEnv env, std::string account_id, std::string base,
                                                 std::string jwt);

}  // namespace vorlix::attached_accounts
