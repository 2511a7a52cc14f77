#pragma once
// Awaiting a coroutine that runs on another strand: `co_await on_strand(strand, op())`
// runs `op` on `strand` and resumes the caller on its own executor with op's value (an
// exception escaping op is rethrown in the caller).
//
// Cancelling the caller is passed on to `op` on op's own strand, and the caller still
// waits for op to end (as `co_await co_spawn(strand, op, use_awaitable)` does). Use this
// rather than that form whenever the caller may be cancelled: Asio's co_spawn keeps the
// cancellation signal it forwards through inside the caller's slot and hands the emit
// to op's strand by address, so a cancellation that arrives just as op ends emits on
// memory the caller has already freed. Here the forwarded signal is shared by every
// party that can still touch it, and is emitted only on op's strand and only while op
// runs.
//
// `strand` must run one handler at a time (a strand, or a single-threaded executor).
//
//   auto strand = asio::make_strand(co_await asio::this_coro::executor);
//   auto sent = co_await runtime::on_strand(strand, send_within_limit(impl, payload));

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::runtime {

namespace detail {

struct StrandUnit {};

template <class T>
using StrandValue = std::conditional_t<std::is_void_v<T>, StrandUnit, T>;

// What the caller's cancellation and op's end share: the signal op listens on, and
// whether op still runs. Both are touched only on op's strand.
struct StrandLink {
  boost::asio::cancellation_signal signal;
  std::mutex mutex;
  bool ended = false;
};

template <class T>
boost::asio::awaitable<std::optional<StrandValue<T>>> boxed(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return StrandValue<T>{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op) {
  using V = detail::StrandValue<T>;
  auto initiate = [strand](auto handler, boost::asio::awaitable<T> work) {
    auto link = std::make_shared<detail::StrandLink>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Runs where the caller is cancelled; the emit itself waits for op's strand and
      // holds the link, so it outlives both op and the caller.
      slot.assign([strand, weak = std::weak_ptr<detail::StrandLink>(link)](boost::asio::cancellation_type type) {
        auto live = weak.lock();
        if (!live) return;
        boost::asio::post(strand, [live = std::move(live), type] {
          std::unique_lock lock(live->mutex);
          if (live->ended) return;
          lock.unlock();
          live->signal.emit(type);
        });
      });
    }
    // The completion names no executor of its own, so co_spawn calls it on `strand` and
    // passes our signal's emits straight to op (no hand-over of its own).
    auto done = [link, handler = std::move(handler)](std::exception_ptr error,
                                                     std::optional<V> value) mutable {
      {
        std::lock_guard lock(link->mutex);
        link->ended = true;
      }
      auto resume = boost::asio::get_associated_executor(handler);
      boost::asio::post(resume, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    };
    boost::asio::co_spawn(strand, detail::boxed(std::move(work)),
                          boost::asio::bind_cancellation_slot(link->signal.slot(), std::move(done)));
  };
  auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<V>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(op));
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace vorlix::runtime
