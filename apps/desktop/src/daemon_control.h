#pragma once
// The seller app's side of the control endpoint: what a local client (the command-line
// program, the agent gateway) may ask of the running app, and the operations that wait
// for the front end to carry them out.
//
//   invoke "launch" {account_id}  → event "seller:cli-launch-request" {opId, accountId}
//   ... the front end launches, then report_cli_op_result {opId, ok, data | error}
//   → the client's reply (or "操作超时(120s),请查看桌面端 ..." after 120 s)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/control_server/server.h"
#include "vorlix/runtime/waits.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::shell {
class App;
}

namespace vorlix::desktop {

using control_server::UserAuth;
using ControlResult = control_server::HandlerResult;
using command_registry::CommandErrc;

// Managed state: the control server's store of the signed-in user's credentials,
// written by set_daemon_user_token.
struct SellerDaemonAuth {
  std::shared_ptr<control_server::AuthStore> store = control_server::new_auth_store();

  void set(std::optional<UserAuth> value) { store->set(std::move(value)); }
  std::optional<UserAuth> get() const { return store->get(); }
};

// Managed state: the operations waiting for the front end, by op id. The lock is held
// only to insert or remove an entry.
class SellerCliOps {
 public:
  class Waiter;

  SellerCliOps();
  ~SellerCliOps();
  SellerCliOps(const SellerCliOps&) = delete;
  SellerCliOps& operator=(const SellerCliOps&) = delete;

  // A new operation: the next op id (the first is 1) and the end its result arrives at,
  // waited on from `executor`.
  std::pair<std::uint64_t, std::shared_ptr<Waiter>> register_op(const boost::asio::any_io_executor& executor);
  // Delivers the result and forgets the operation; an id without an entry (never
  // issued, answered, or given up on) is ignored.
  void complete(std::uint64_t op_id, ControlResult result);
  // Forgets the operation; its waiter learns the channel closed.
  void cancel(std::uint64_t op_id);

  // The operation's result; nothing when `limit` passed first on `clock`; the error
  // "op 信道意外关闭" when the operation was dropped without one.
  static boost::asio::awaitable<std::optional<ControlResult>> wait(std::shared_ptr<Waiter> waiter,
                                                                   std::shared_ptr<runtime::WallClock> clock,
                                                                   std::chrono::milliseconds limit);

 private:
  // Removes the operation's entry and hands its waiter over; none when there is none.
  std::shared_ptr<Waiter> take(std::uint64_t op_id);

  std::atomic<std::uint64_t> counter_{1};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> table_;
};

// Managed state: the control server's tasks (listener, connections, requests), closed
// first at shut-down so no request outlives the app.
struct ControlServerTasks {
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();

  // Stops the server and every request it is answering; waits up to `limit`.
  bool close(std::chrono::milliseconds limit) {
    tasks->close();
    return tasks->wait_idle(limit);
  }
};

struct ControlDeps {
  // Sends an event to every window of the front end; a refusal is not the caller's concern.
  std::function<void(const std::string& event, const json::Json& payload)> emit;
  std::shared_ptr<SellerCliOps> ops;
  // How long the front end has to report a launch or close, on this clock.
  std::shared_ptr<runtime::WallClock> clock = runtime::system_wall_clock();
  std::chrono::milliseconds op_limit{std::chrono::seconds(120)};
  // Vouches for an account's running browser (runtime_attest.h).
  std::function<boost::asio::awaitable<ControlResult>(std::string account_id)> attest;
};

// Event names a control client may raise in the front end: the control protocol's own
// "app:" events (the panel switch, "app:custom" and the caller's own "app:" names).
// The app's other events (session, sign-in, launch requests, downloads) are never
// forwarded.
bool forwardable_event(std::string_view name);

class SellerControlHandler final : public control_server::ControlHandler {
 public:
  explicit SellerControlHandler(ControlDeps deps) : deps_(std::move(deps)) {}

  boost::asio::awaitable<control_server::HandlerResult> handle(std::string kind, std::string target,
                                                               json::Json args) override;
  // Asks the front end to carry out `event` for the account and waits for its report.
  boost::asio::awaitable<ControlResult> delegate(std::string event, std::string account_id);

 private:
  ControlResult emit_event(const std::string& event, const json::Json& payload);
  ControlDeps deps_;
};

inline constexpr char kCliLaunchRequestEvent[] = "seller:cli-launch-request";
inline constexpr char kCliCloseRequestEvent[] = "seller:cli-close-request";

struct ControlServerStart {
  // Options of the server (where the endpoint lies, how kind "api" reaches the cloud).
  control_server::ServeOptions serve;
  // The attestation's coordinators and session; see runtime_attest.h.
  std::function<boost::asio::awaitable<ControlResult>(std::string account_id)> attest;
};

// The log line's words for a control server that did not start.
std::string serve_error_text(const control_server::ServeError& error);

// Setup step 3: starts the control server of the app "seller" with the app's managed
// SellerCliOps, SellerDaemonAuth and ControlServerTasks, and logs its port (standard
// output) or why it did not start (standard error; the app runs on without it).
void start_control_server(shell::App& app, const runtime::RunTime& rt, ControlServerStart start);

}  // namespace vorlix::desktop
