#pragma once
// The login assistant of one account: while a person signs the account in by hand in
// the account's own browser, it fills the saved user name and password, the
// authenticator or e-mail code the cloud can give, picks the authenticator method,
// and shows a banner where the person must act. It never submits a form.
//
//   auto slot = std::make_shared<StartSlot>();
//   co_await run_login_assist(env, args, slot, generation);   // ends when the generation moves on
//
// It works only on the browser bound to the account's sync coordinator, checks the
// account's entitlement and the user's token before it touches a page and again before
// a code goes in, and reports its state into the account's sync status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/runtime/waits.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/error/error.h"
#include "vorlix/login_assistant/failure_message.h"
#include "vorlix/login_work/generations.h"
#include "vorlix/login_work/login_lock.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/session/session.h"

namespace vorlix::sync_engine {
class Registry;
}

namespace vorlix::login_assistant {

namespace asio = boost::asio;

// What the assistant uses of the account's sync coordinator.
struct AssistHost {
  std::function<std::expected<cdp::BrowserInstance, sync_engine::InstanceRefusal>(
      std::string_view account_id, std::string_view token, bool allow_local)>
      bound_instance_for;
  std::function<asio::awaitable<Status>(std::string account_id, std::string token)> verify_assistance;
  login_work::AssistanceState assistance_state;
  std::function<std::optional<std::string>(std::string_view account_id)> local_browser_warning;
};

// The host over the coordinators of `registry` (the process's, in the app).
AssistHost registry_host(const sync_engine::Registry& registry);

struct WatcherEnv {
  runtime::RunTime rt;
  AssistHost host;
  // The app's login work: the shops' stop and refresh counters, their login locks and
  // the group the assistants run in (each on a strand of its own).
  login_work::AssistGenerations generations;
  login_work::login_lock::LoginLocks locks;
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  std::shared_ptr<runtime::WallClock> clock = runtime::system_wall_clock();
  // The only cloud base the login package and the codes are read from, and how it is
  // reached.
  cloud_client::Endpoint production{cloud_client::kDefaultProductionApiBase};
  // The stored session, read anew for every decision. Blocking; empty: the session store.
  std::function<std::optional<session::Session>()> read_session;
  std::chrono::milliseconds email_interval{3000};  // between e-mail code polls
};

struct AssistArgs {
  std::string shop_id;
  std::string cdp_url;  // accepted, unused: the browser is the one bound to the account
  std::string base;
  std::string jwt;
  std::string locale;
};

// The one-shot start signal between the watcher's task and the waiting start command:
// the first send wins; a slot dropped unsent closes the channel.
class StartSlot {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
  explicit StartSlot(asio::any_io_executor executor);
  ~StartSlot();
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;

  // Nothing: started; a text: the start failed with it. False when a message was sent before.
  bool send(std::optional<std::string> error);
  bool sent() const;
  // The receiving side, which outlives the slot.
  std::shared_ptr<Channel> channel() const { return channel_; }

 private:
  mutable std::mutex mutex_;
  bool sent_ = false;
  std::shared_ptr<Channel> channel_;
};

// Paused reasons and the start-up texts the task maps for the user.
inline constexpr char kPausedConnection[] = "连接暂时中断，正在重试原浏览器";
inline constexpr char kPausedToken[] = "客户端登录已变化或过期，请重新登录原账号";
inline constexpr char kPausedEntitlement[] = "浏览器运行授权暂未确认，正在重试";
inline constexpr char kPausedPackage[] = "无法刷新登录信息，正在重试";
inline constexpr char kUsernameMissing[] = "launch-login-package 缺 username";

// Runs until the shop's assist generation differs from `generation`, or the browser
// is found to be someone else's (success), or start-up fails (its text). Sends
// "started" on `start` once start-up succeeded; never sends an error there itself.
using AssistResult = std::expected<void, login_assistant::AssistFailure>;
asio::awaitable<AssistResult> run_login_assist(WatcherEnv env, AssistArgs args, std::shared_ptr<StartSlot> start,
                                               std::uint64_t generation);

}  // namespace vorlix::login_assistant
