#include "vorlix/process/run.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/bounded_input/capped_text.h"

namespace vorlix::process {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Descriptor = asio::posix::stream_descriptor;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Kills and reaps the child unless the run finished with it: the frame of a cancelled
// or failed run is destroyed with the child still there.
struct Reaper {
  std::shared_ptr<Child> child;
  asio::any_io_executor executor;
  bool done = false;

  ~Reaper() {
    if (done || !child) return;
    (void)child->kill(SIGKILL, true);
    asio::post(executor, [child = child] { (void)child->wait(); });
  }
};

// A stream's bytes as they arrive, up to its cap; past the cap the child is killed (its
// streams then close) and the rest is counted, not kept.
struct Sink {
  bounded_input::CappedText text;
  Child* child;
  void append(const char* bytes, std::size_t n) {
    const bool was_over = text.over();
    text.append(std::string_view(bytes, n));
    if (text.over() && !was_over) (void)child->kill(SIGKILL, true);
  }
};

awaitable<void> pump(Descriptor& from, Sink& into) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple_awaitable);
    into.append(buf, n);
    if (ec) co_return;
  }
}

// What is still in the pipe once the child has ended; a helper that kept the pipe open
// leaves it open, so this reads only what is there now.
void drain(Descriptor& from, Sink& into) {
  if (!from.is_open()) return;
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (ec) return;
  char buf[16384];
  for (;;) {
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    into.append(buf, n);
    if (ec || n == 0 || into.text.over()) return;
  }
}

// Ends when the child has ended: its pidfd turns readable, or (kernels without pidfds)
// a short poll finds it gone.
awaitable<void> exited(std::optional<Descriptor>& pidfd, Child& child) {
  if (pidfd) {
    auto [ec] = co_await pidfd->async_wait(Descriptor::wait_read, tuple_awaitable);
    if (!ec) co_return;
    // A failed wait (cancelled, or the descriptor refused) falls back to polling.
    if (ec == asio::error::operation_aborted) co_return;
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    auto ended = child.try_wait();
    if (!ended || *ended) co_return;
    tick.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await tick.async_wait(tuple_awaitable);
    if (ec) co_return;
  }
}

awaitable<void> until(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(tuple_awaitable);
  (void)ec;
}

awaitable<void> both(Descriptor& out, Sink& out_text, Descriptor& err, Sink& err_text) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(out, out_text) && pump(err, err_text));
}

}  // namespace

awaitable<Result<Captured>> run_captured(asio::any_io_executor io, Command command,
                                         runtime::TimeLimit limit, std::size_t max_output,
                                         std::optional<asio::any_io_executor> reaper_executor) {
  using namespace asio::experimental::awaitable_operators;
  command.stdout_(Stdio::piped).stderr_(Stdio::piped).new_process_group();
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  auto child = std::make_shared<Child>(std::move(*spawned));
  child->close_stdin();
  Reaper reaper{child, reaper_executor.value_or(io)};

  Descriptor out(io, ::dup(child->stdout_fd()));
  Descriptor err(io, ::dup(child->stderr_fd()));
  std::optional<Descriptor> pidfd;
  if (const long fd = ::syscall(SYS_pidfd_open, child->pid(), 0); fd >= 0) pidfd.emplace(io, static_cast<int>(fd));

  asio::steady_timer deadline(io);
  if (const auto bound = limit.duration()) {
    // A limit too large for the clock means no limit.
    const auto now = asio::steady_timer::clock_type::now();
    const auto room = asio::steady_timer::clock_type::time_point::max() - now;
    if (*bound < room) {
      deadline.expires_at(now + std::chrono::duration_cast<asio::steady_timer::duration>(*bound));
    } else {
      deadline.expires_at(asio::steady_timer::time_point::max());
    }
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }

  Captured captured;
  const std::size_t cap = max_output;
  Sink out_text{bounded_input::CappedText(cap), child.get()};
  Sink err_text{bounded_input::CappedText(cap), child.get()};
  auto first = co_await (both(out, out_text, err, err_text) || exited(pidfd, *child) || until(deadline));
  // Cancelled from outside: every wait above ended at once, whichever is reported first,
  // and waits begun after the cancellation would not be cancelled again. The child may
  // still run, so leave it to the reaper rather than wait for it here.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return std::unexpected(os_error(ECANCELED));
  }
  bool ended = first.index() == 1;
  if (first.index() == 0) {
    // Both streams closed: the child is ending (or has handed them on and runs on).
    auto second = co_await (exited(pidfd, *child) || until(deadline));
    ended = second.index() == 0;
  }
  if (!ended) {
    captured.timed_out = true;
    (void)child->kill(SIGKILL, true);
    co_await exited(pidfd, *child);
  }
  drain(out, out_text);
  drain(err, err_text);
  captured.output_over_cap = out_text.text.over() || err_text.text.over();
  captured.output.stdout_text = out_text.text.take();
  captured.output.stderr_text = err_text.text.take();

  auto status = child->wait();
  reaper.done = true;
  if (!status) co_return std::unexpected(status.error());
  captured.output.exit_code = status->exit_code;
  captured.output.signal = status->signal;
  co_return captured;
}

}  // namespace vorlix::process
