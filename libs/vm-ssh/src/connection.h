#pragma once
// The connection behind ConnectionPtr: one libssh session over a TCP socket the
// library connected itself. libssh is not safe for concurrent use of one session, so
// every call on it goes through `run`, which holds the session for the call's length
// on the blocking executor.

#include <libssh/libssh.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "vorlix/runtime/blocking.h"
#include "vorlix/vm_ssh/conn.h"

namespace vorlix::vm_ssh {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over `session`, `fd` (the connection's own descriptor of the socket the
  // session runs on) and `session_fd` (the session's descriptor of it).
  Connection(ssh_session session, int fd, int session_fd, boost::asio::any_io_executor blocking, Limits limits,
             std::string host, std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fn(session) on the blocking executor with the session to itself. With a
  // limit, nothing when it passed: the socket is then shut down (the blocked call
  // fails at once and the connection is over). A caller cancelled meanwhile gets
  // operation_aborted and the socket is shut down too. Either way the call has ended
  // (and released what it held) before this returns, so no libssh work of the
  // connection outlives the step, or the task, that started it.
  template <class F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&, ssh_session>>> run(
      F fn, std::optional<std::chrono::milliseconds> limit);

  // Shuts the socket down: a libssh call under way fails soon, later ones at once.
  // Safe from any thread.
  void abort();
  bool aborted() const;

  // Sends the SSH disconnect message (within the request limit) before the release.
  boost::asio::awaitable<void> disconnect();

  // The socket, for waiting on its readiness beside the session (never read or
  // written outside `run`); open as long as the connection.
  int fd() const { return fd_; }
  const boost::asio::any_io_executor& blocking() const { return blocking_; }
  const Limits& limits() const { return limits_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Held by `run` for each call; callers that free libssh objects of this session
  // outside `run` (destructors) take it too.
  std::mutex& session_mutex() { return mutex_; }

 private:
  ssh_session session_;
  int fd_;
  int session_fd_;
  boost::asio::any_io_executor blocking_;
  Limits limits_;
  std::string host_;
  std::uint16_t port_;
  std::mutex mutex_;
  mutable std::mutex abort_mutex_;
  bool aborted_ = false;
};

namespace detail {

// What a call gave, or the exception it threw.
template <class R>
struct CallOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

// The call on the blocking pool, never cancelled from outside (the caller's limit and
// cancellation end it by shutting the socket down instead).
template <class R, class Call>
boost::asio::awaitable<CallOutcome<R>> call_through(boost::asio::any_io_executor blocking, Call call,
                                                    std::shared_ptr<bool> done) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  CallOutcome<R> outcome;
  try {
    outcome.value.emplace(co_await runtime::on_blocking(blocking, std::move(call)));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  *done = true;
  co_return outcome;
}

// Shuts the connection down when the limit passes or the caller is cancelled while
// the call runs; ends quietly once the call has finished.
boost::asio::awaitable<void> watch_call(std::shared_ptr<Connection> conn, std::optional<std::chrono::milliseconds> limit,
                                        std::shared_ptr<bool> done);

}  // namespace detail

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&, ssh_session>>> Connection::run(
    F fn, std::optional<std::chrono::milliseconds> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  using R = std::invoke_result_t<F&, ssh_session>;
  static_assert(!std::is_void_v<R>, "a call on the session gives a value (true will do)");
  auto self = shared_from_this();
  auto call = [self, fn = std::move(fn)]() mutable -> R {
    std::lock_guard lock(self->mutex_);
    return fn(self->session_);
  };
  // Both branches run on the caller's strand; the call's branch always finishes, and
  // is waited for, before this returns.
  auto done = std::make_shared<bool>(false);
  auto first = co_await (detail::call_through<R>(blocking_, std::move(call), done) ||
                         detail::watch_call(self, limit, done));
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    abort();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (first.index() == 1) co_return std::nullopt;  // the limit passed; the socket is shut
  auto& outcome = std::get<0>(first);
  if (outcome.error) {
    abort();
    std::rethrow_exception(outcome.error);
  }
  co_return std::move(outcome.value);
}

// The limit as the user reads it: "10s", "1.5s", "250ms".
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace vorlix::vm_ssh
