#pragma once
// Blocking work moved off the asynchronous threads (library-internal).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::cdp::detail {

// The library's own pool for blocking calls; never destroyed, so a call still under
// way when the process exits cannot hold up its end.
boost::asio::thread_pool& blocking_pool();

template <class R>
struct OffloadState {
  explicit OffloadState(boost::asio::any_io_executor strand) : wake(std::move(strand)) {}
  std::optional<R> out;            // touched only on the timer's strand
  boost::asio::steady_timer wake;  // cancelled when `out` is filled
};

// The waiting half of `offload_until`; runs on the state's strand, where the result is
// also delivered, so a result that arrives before the wait begins is never missed.
template <class R>
boost::asio::awaitable<std::optional<R>> await_offloaded(std::shared_ptr<OffloadState<R>> state,
                                                         std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  for (;;) {
    if (state->out) co_return std::move(state->out);
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    state->wake.expires_at(deadline);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Runs `work` on the blocking pool and waits for it until `deadline`; nullopt when
// the deadline came first (the work then finishes on its own and is discarded).
// The caller's executor may be a pool of several threads: the hand-over goes through
// a strand of its own.
template <class R>
boost::asio::awaitable<std::optional<R>> offload_until(std::function<R()> work,
                                                       std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<OffloadState<R>>(strand);
  asio::post(blocking_pool(), [state, strand, work = std::move(work)]() mutable {
    R value = work();
    asio::post(strand, [state, value = std::move(value)]() mutable {
      state->out = std::move(value);
      state->wake.cancel();
    });
  });
  co_return co_await asio::co_spawn(strand, await_offloaded(state, deadline), asio::use_awaitable);
}

}  // namespace vorlix::cdp::detail
