#pragma once
// Blocking work, said so: `co_await on_blocking(rt.blocking, fn, args...)` runs
// `fn(args...)` on the blocking pool and resumes the caller on its own executor with
// fn's value (an exception thrown by fn is rethrown in the caller).
//
// Cancelling the awaiting operation (a deadline with `||`, a cancelled task) resumes
// the caller at once with boost::system::system_error(operation_aborted); fn itself
// cannot be interrupted, finishes on its thread and its value is dropped. So the job
// owns what it touches: each of `args` is copied (decayed) into the job when the call
// is made and fn is invoked with those copies, never with the caller's variables. An
// argument that only points at what the caller owns (a pointer, a string_view, a span,
// a std::ref) does not compile; fn itself captures nothing by reference (no `[&]`, no
// `&x`, no pointer to the caller's frame), which a test of the build checks
// (scripts/tests/blocking_jobs_own.py).
// When the caller resumes with fn's value, fn and its copies have already been
// destroyed.
//
// Name the function object before the co_await and pass named values: g++ 12 copies a
// temporary inside a co_await expression bitwise, which corrupts the strings it holds.
//
//   auto lock = [](const fs::path& home) { return files::lock_exclusive(home / ".state.lock"); };
//   auto held = co_await on_blocking(rt.blocking, lock, home);
//
// A call that may wait a minute or more (a download, an upload, the person's
// confirmation) goes to `rt.waits` instead, where it cannot hold the short pool.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vorlix::runtime {

namespace detail {

struct Unit {};

// Types that refer to what someone else owns: the caller's frame may be gone by the
// time a blocking job reads through them.
template <class T>
struct Borrows : std::false_type {};
template <class T>
struct Borrows<T*> : std::bool_constant<!std::is_function_v<T>> {};  // a function pointer owns nothing
template <class C, class Traits>
struct Borrows<std::basic_string_view<C, Traits>> : std::true_type {};
template <class T, std::size_t N>
struct Borrows<std::span<T, N>> : std::true_type {};
template <class T>
struct Borrows<std::reference_wrapper<T>> : std::true_type {};

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit, std::invoke_result_t<F&>>;

// One hand-over from a blocking thread to the waiter. Whoever takes the handler
// first (the finished work, or a cancellation) completes it; the other finds nothing.
template <class V, class Handler>
struct BlockingOp {
  using Executor = boost::asio::associated_executor_t<Handler>;
  explicit BlockingOp(Handler h)
      : executor(boost::asio::get_associated_executor(h)), work(executor), handler(std::move(h)) {}

  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    return std::exchange(handler, std::nullopt);
  }

  Executor executor;
  boost::asio::executor_work_guard<Executor> work;
  std::mutex mutex;
  std::optional<Handler> handler;
};

template <class V, class Handler>
void complete(Handler handler, std::exception_ptr error, std::optional<V> value) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  std::move(handler)(std::move(error), std::move(value));
}

}  // namespace detail

// A value a blocking job may be handed: it owns what it holds (a string, not a view of
// one; a shared_ptr or a copy, not a raw pointer).
template <class T>
concept OwnedByJob = !detail::Borrows<std::remove_cvref_t<T>>::value;

template <class Executor, class F>
  requires OwnedByJob<F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking(Executor blocking, F fn) {
  using R = std::invoke_result_t<F&>;
  using V = detail::BlockingValue<F>;
  auto initiate = [blocking](auto handler, F work) {
    using Handler = decltype(handler);
    using Op = detail::BlockingOp<V, Handler>;
    auto op = std::make_shared<Op>(std::move(handler));
    {
      std::lock_guard lock(op->mutex);
      auto slot = boost::asio::get_associated_cancellation_slot(*op->handler);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Op>(op)](boost::asio::cancellation_type type) {
          if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none &&
              (type & boost::asio::cancellation_type::partial) == boost::asio::cancellation_type::none &&
              (type & boost::asio::cancellation_type::total) == boost::asio::cancellation_type::none) {
            return;
          }
          auto live = weak.lock();
          if (!live) return;
          auto h = live->take();
          if (!h) return;
          // Completed through the executor, never from inside the signal's emit.
          boost::asio::post(live->executor, [h = std::move(*h), live]() mutable {
            std::move(h)(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                         std::optional<V>{});
          });
        });
      }
    }
    boost::asio::post(blocking, [op, work = std::optional<F>(std::move(work))]() mutable {
      std::exception_ptr error;
      std::optional<V> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
          value.emplace();
        } else {
          value.emplace((*work)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // What fn captured goes here, before the caller can resume: a resource it held
      // last (a connection, a session) is released inside the caller's step, never
      // behind the caller's back on this thread after the caller and its task ended.
      work.reset();
      boost::asio::post(op->executor, [op, error, value = std::move(value)]() mutable {
        if (auto h = op->take()) detail::complete<V>(std::move(*h), error, std::move(value));
      });
    });
  };
  auto value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<V>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The job is `fn` invoked with the call's own copies of `args` (decayed: a reference
// becomes a value); what fn returns is the value awaited.
template <class Executor, class F, class A0, class... Args>
  requires OwnedByJob<F> && OwnedByJob<A0> && (OwnedByJob<Args> && ...)
boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&, A0&, Args&...>>> on_blocking(Executor blocking, F fn,
                                                                                        A0 a0, Args... args) {
  auto job = [fn = std::move(fn), a0 = std::move(a0), ... args = std::move(args)]() mutable
      -> std::decay_t<std::invoke_result_t<F&, A0&, Args&...>> { return std::invoke(fn, a0, args...); };
  return on_blocking(std::move(blocking), std::move(job));
}

}  // namespace vorlix::runtime
