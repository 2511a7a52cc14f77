#pragma once
// Blocking work moved off the asynchronous threads (library-internal).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::cdp::detail {

// The library's own pool for blocking calls; never destroyed, so a call still under
// way when the process exits cannot hold up its end.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and waits for it until `deadline`; nullopt when
// the deadline came first (the work then finishes on its own and is discarded).
template <class R>
boost::asio::awaitable<std::optional<R>> offload_until(std::function<R()> work,
                                                       std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex) {}
    std::mutex m;
    std::optional<R> out;
    asio::steady_timer wake;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->wake.expires_at(deadline);
  asio::post(blocking_pool(), [state, ex, work = std::move(work)]() mutable {
    R value = work();
    // The timer is touched only from the awaiting side's executor.
    asio::post(ex, [state, value = std::move(value)]() mutable {
      {
        std::lock_guard g(state->m);
        state->out = std::move(value);
      }
      state->wake.cancel();
    });
  });
  for (;;) {
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard g(state->m);
    if (state->out || std::chrono::steady_clock::now() >= deadline) co_return std::move(state->out);
  }
}

}  // namespace vorlix::cdp::detail
