/*
 * Answers requests from local control clients and bridges the ones the front end must carry out.
 * SellerControlHandler::handle raises an event, calls the attest callback or goes through
 * delegate, which registers an operation, sends its id to the front end and suspends until a
 * result arrives or the limit passes. SellerCliOps is the table both sides share: whoever removes
 * an entry under its lock decides how that operation ends. start_control_server ties this to the
 * app's managed state and spawns the server.
 */
#include "daemon_control.h"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vorlix/command_registry/daemon.h"
#include "vorlix/shell/app.h"
#include "vorlix/text/ascii.h"

namespace vorlix::desktop {

namespace asio = boost::asio;

// The one-slot mailbox of a single operation. The channel is the concurrent kind because the
// result may come from another thread than the one the waiting coroutine runs on.
class SellerCliOps::Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, ControlResult)> channel;
};

SellerCliOps::SellerCliOps() = default;
SellerCliOps::~SellerCliOps() = default;

std::pair<std::uint64_t, std::shared_ptr<SellerCliOps::Waiter>> SellerCliOps::register_op(
    const asio::any_io_executor& executor) {
  // Relaxed order is enough: the id only has to be unique, and the table itself is guarded by the
  // mutex.
  const auto id = counter_.fetch_add(1, std::memory_order_relaxed);
  auto waiter = std::make_shared<Waiter>(executor);
  std::shared_ptr<Waiter> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = table_[id];
    replaced = std::exchange(slot, waiter);
  }
  // Closed after the lock is released, so that the lock covers nothing but the table change.
  if (replaced) replaced->channel.close();
  return {id, std::move(waiter)};
}

// Finding and erasing happen under one lock, so of a result and a timeout racing for the same id
// just one gets the waiter and the other gets null.
std::shared_ptr<SellerCliOps::Waiter> SellerCliOps::take(std::uint64_t op_id) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(op_id);
  if (it == table_.end()) return nullptr;
  auto waiter = std::move(it->second);
  table_.erase(it);
  return waiter;
}

void SellerCliOps::complete(std::uint64_t op_id, ControlResult result) {
  // Room for one result: the send never waits, whether or not anyone still listens.
  if (auto waiter = take(op_id)) (void)waiter->channel.try_send(boost::system::error_code{}, std::move(result));
}

void SellerCliOps::cancel(std::uint64_t op_id) {
  // Closing without a result makes a pending receive end with an error code, which wait turns into
  // its channel error.
  if (auto waiter = take(op_id)) waiter->channel.close();
}

asio::awaitable<std::optional<ControlResult>> SellerCliOps::wait(std::shared_ptr<Waiter> waiter,
                                                                 std::shared_ptr<runtime::WallClock> clock,
                                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // as_tuple delivers a closed channel as an error code. Thrown as an exception it would not count
  // as a success for the || below, which would then go on waiting for the sleep.
  auto received = waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  auto expired = clock->sleep(limit);
  // The side that finishes first cancels the other; index 0 is the channel, index 1 the time
  // limit.
  auto first = co_await (std::move(received) || std::move(expired));
  if (first.index() == 1) co_return std::nullopt;
  auto& [ec, result] = std::get<0>(first);
  if (ec) co_return ControlResult(command_registry::command_error(CommandErrc::failed, "op 信道意外关闭"));
  co_return std::move(result);
}

// Requires the prefix plus at least one more character, all from a small ASCII set: "app:refresh"
// passes, while "app:", "app:a b" and "seller:cli-launch-request" are refused.
bool forwardable_event(std::string_view name) {
  constexpr std::string_view kPrefix = "app:";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  for (char c : name) {
    const bool allowed = text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '-' || c == '/' || c == ':' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

ControlResult SellerControlHandler::emit_event(const std::string& event, const json::Json& payload) {
  if (!forwardable_event(event)) return command_registry::command_error(CommandErrc::refused, fmt::format("seller daemon 不转发事件 {}(白名单外)", event));
  // The "ok" answer means the name was allowed and the event handed on, not that a window received
  // it.
  if (deps_.emit) deps_.emit(event, payload);
  return json::Json{{"ok", true}};
}

asio::awaitable<control_server::HandlerResult> SellerControlHandler::handle(std::string kind, std::string target,
                                                                            json::Json args) {
  // Yields nothing when the arguments are no object or the id is missing or not a string. An empty
  // string still counts as present; delegate refuses it itself.
  auto account_of = [&args]() -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("account_id");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Here the target is the event name and the whole arguments are the payload; "invoke emit" below
  // takes both from fields of the arguments.
  if (kind == "emit") co_return emit_event(target, args);
  if (kind == "invoke") {
    if (target == "emit") {
      // Used when "event" is missing or not a string; a missing payload is sent as null. The
      // chosen name still has to pass forwardable_event.
      std::string event = "app:custom";
      json::Json payload = nullptr;
      if (args.is_object()) {
        if (auto it = args.find("event"); it != args.end() && it->is_string()) event = it->get<std::string>();
        if (auto it = args.find("payload"); it != args.end()) payload = *it;
      }
      co_return emit_event(event, payload);
    }
    if (target == "switch_panel") co_return emit_event("app:switch-panel", args);
    if (target == "launch" || target == "close") {
      auto account = account_of();
      if (!account) co_return command_registry::command_error(CommandErrc::bad_args, fmt::format("{} 缺 account_id", target));
      // The request events start with "seller:", which forwardable_event refuses, so they go out
      // through delegate and a client cannot raise them by name.
      auto delegated = delegate(target == "launch" ? kCliLaunchRequestEvent : kCliCloseRequestEvent, *account);
      co_return co_await std::move(delegated);
    }
    if (target == "runtime_attest") {
      auto account = account_of();
      if (!account) co_return command_registry::command_error(CommandErrc::bad_args, "缺少账号");
      if (!deps_.attest) co_return command_registry::command_error(CommandErrc::failed, "command not available in this build: runtime_attest");
      auto attested = deps_.attest(*account);
      co_return co_await std::move(attested);
    }
  }
  co_return command_registry::command_error(CommandErrc::unknown_command, fmt::format("seller daemon 不支持 {} {}(白名单外)", kind, target));
}

asio::awaitable<ControlResult> SellerControlHandler::delegate(std::string event, std::string account_id) {
  if (account_id.empty()) co_return command_registry::command_error(CommandErrc::bad_args, "缺 account_id");
  auto executor = co_await asio::this_coro::executor;
  // Registered before the event goes out: the front end may report at once, and complete ignores
  // an id that is not in the table. A result that arrives before the wait begins stays in the
  // channel's slot.
  auto [op_id, waiter] = deps_.ops->register_op(executor);
  json::Json payload = json::Json::object();
  payload["opId"] = op_id;
  payload["accountId"] = account_id;
  if (deps_.emit) deps_.emit(event, payload);
  auto waiting = SellerCliOps::wait(waiter, deps_.clock, deps_.op_limit);
  auto result = co_await std::move(waiting);
  if (result) co_return std::move(*result);
  // complete has already removed the entry when a result came; after a timeout it must be removed
  // here, or it would stay in the table. A later report for this id is then ignored.
  deps_.ops->cancel(op_id);
  co_return command_registry::command_error(CommandErrc::timeout, fmt::format("操作超时(120s),请查看桌面端 {}", event));
}

std::string serve_error_text(const control_server::ServeError& error) {
  using control_server::ServeErrc;
  switch (error.kind) {
    case ServeErrc::bind: return fmt::format("绑定 control server 失败: {}", error.detail);
    case ServeErrc::port: return error.detail;
    case ServeErrc::publish: return fmt::format("写 endpoint 失败: {}", error.detail);
    case ServeErrc::endpoint_taken:
      return fmt::format("写 endpoint 失败: 另一个 {} 桌面端实例正在提供控制 daemon,不覆盖其 endpoint",
                         command_registry::daemon::kSellerApp);
    case ServeErrc::closing: return "control server 未启动: 应用正在退出";
  }
  return error.detail;
}

void start_control_server(shell::App& app, const runtime::RunTime& rt, ControlServerStart start) {
  ControlDeps deps;
  // A weak reference, because the handler lives as long as the server's tasks and must not keep
  // the app alive. Once the app is gone, events are dropped.
  deps.emit = [weak = app.weak_from_this()](const std::string& event, const json::Json& payload) {
    if (auto live = weak.lock()) (void)live->emit_all(event, payload);
  };
  deps.ops = app.state<SellerCliOps>();
  deps.attest = std::move(start.attest);
  auto auth = app.state<SellerDaemonAuth>();
  auto server = app.state<ControlServerTasks>();
  if (!deps.ops || !auth || !server) {
    std::fputs("[daemon] 启动失败: app state missing\n", stderr);
    return;
  }
  auto handler = std::make_shared<SellerControlHandler>(std::move(deps));
  // Everything the coroutine needs comes in as a parameter, which is stored in its frame. Captures
  // would live in the lambda object, which is gone once this function returns.
  auto run = [](runtime::RunTime rt, std::shared_ptr<runtime::TaskGroup> tasks,
                std::shared_ptr<SellerControlHandler> handler, std::shared_ptr<control_server::AuthStore> store,
                control_server::ServeOptions options) -> asio::awaitable<void> {
    auto serving = control_server::serve(rt, tasks, command_registry::daemon::kSellerApp, std::move(handler),
                                         std::move(store), std::move(options));
    auto port = co_await std::move(serving);
    if (port) {
      std::fputs(fmt::format("[daemon] seller control server on 127.0.0.1:{}\n", *port).c_str(), stdout);
      std::fflush(stdout);
    } else {
      std::fputs(fmt::format("[daemon] 启动失败: {}\n", serve_error_text(port.error())).c_str(), stderr);
    }
  };
  (void)server->tasks->spawn(rt.io, run(rt, server->tasks, std::move(handler), auth->store, std::move(start.serve)));
}

}  // namespace vorlix::desktop
