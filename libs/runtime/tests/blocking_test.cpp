#include "vorlix/runtime/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether a blocking job of `F` with arguments `Args` compiles.
template <class F, class... Args>
concept JobCompiles = requires(asio::any_io_executor ex, F f, Args... args) { on_blocking(ex, f, args...); };

int of_text(const std::string& text) { return static_cast<int>(text.size()); }
int of_view(std::string_view text) { return static_cast<int>(text.size()); }
int of_pointer(const int* value) { return *value; }
int of_span(std::span<const int> values) { return static_cast<int>(values.size()); }
using Job = decltype([] { return 1; });

// The job owns what it is handed: a value that only points at the caller's things is
// refused by the build, whatever the function would accept.
static_assert(JobCompiles<decltype(&of_text), std::string>);
static_assert(JobCompiles<decltype(&of_view), std::string>, "a view made inside the job from its own copy");
static_assert(JobCompiles<decltype(&of_span), std::vector<int>>);
static_assert(JobCompiles<Job>);
static_assert(!JobCompiles<decltype(&of_view), std::string_view>);
static_assert(!JobCompiles<decltype(&of_text), const char*>, "a text literal is a pointer");
static_assert(!JobCompiles<decltype(&of_pointer), const int*>);
static_assert(!JobCompiles<decltype(&of_pointer), int*>);
static_assert(!JobCompiles<decltype(&of_span), std::span<const int>>);
static_assert(!JobCompiles<decltype(&of_text), std::reference_wrapper<const std::string>>);
static_assert(!JobCompiles<std::reference_wrapper<Job>>, "a job held by reference");

// Runs `work` as a coroutine on a strand of the pools' I/O executor and waits for it.
template <class T>
T run_on(const RunTime& rt, asio::awaitable<T> work) {
  std::promise<T> result;
  auto future = result.get_future();
  asio::co_spawn(asio::make_strand(rt.io), std::move(work), [&result](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  return future.get();
}

TEST(OnBlocking, RunsOnTheBlockingPoolAndResumesOnTheCallersExecutor) {
  Pools pools({.io = 2, .blocking = 2});
  const auto rt = pools.executors();
  struct Threads {
    std::thread::id caller, worker, resumed;
  };
  auto t = run_on(rt, [](RunTime rt) -> asio::awaitable<Threads> {
    Threads t;
    t.caller = std::this_thread::get_id();
    auto which = [] { return std::this_thread::get_id(); };
    t.worker = co_await on_blocking(rt.blocking, which);
    t.resumed = std::this_thread::get_id();
    co_return t;
  }(rt));
  EXPECT_NE(t.worker, t.caller);
  EXPECT_NE(t.worker, t.resumed);
}

TEST(OnBlocking, ValuesExceptionsAndVoid) {
  Pools pools({.io = 2, .blocking = 2});
  const auto rt = pools.executors();
  EXPECT_EQ(run_on(rt, [](RunTime rt) -> asio::awaitable<std::string> {
              co_return co_await on_blocking(rt.blocking, [] { return std::string(100, 'x'); });
            }(rt)),
            std::string(100, 'x'));
  EXPECT_EQ(run_on(rt, [](RunTime rt) -> asio::awaitable<std::string> {
              try {
                co_await on_blocking(rt.blocking, []() -> int { throw std::runtime_error("lock busy"); });
              } catch (const std::runtime_error& e) {
                co_return e.what();
              }
              co_return "no exception";
            }(rt)),
            "lock busy");
  std::atomic<int> ran = 0;
  EXPECT_TRUE(run_on(rt, [](RunTime rt, std::atomic<int>& ran) -> asio::awaitable<bool> {
    co_await on_blocking(rt.blocking, [&ran] { ++ran; });
    co_return true;
  }(rt, ran)));
  EXPECT_EQ(ran.load(), 1);
}

TEST(OnBlocking, ADeadlineResumesTheCallerWhileTheWorkGoesOn) {
  Pools pools({.io = 2, .blocking = 2});
  const auto rt = pools.executors();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  const auto started = std::chrono::steady_clock::now();
  auto value = run_on(rt, [](RunTime rt, std::shared_future<void> released) -> asio::awaitable<std::optional<int>> {
    auto wait_for_release = [released] {
      released.wait();
      return 7;
    };
    co_return co_await with_timeout(on_blocking(rt.blocking, std::move(wait_for_release)), 50ms);
  }(rt, released));
  EXPECT_FALSE(value);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  release->set_value();  // the abandoned work ends; its value is dropped
}

// A caller given up while its job runs (its deadline passed, its task cancelled) is
// resumed at once and ends, its frame freed; the job goes on. What the job touches
// is its own copy, made when the call was made: the job runs on only after the
// caller has ended and still reads the caller's values whole.
TEST(OnBlocking, AJobOutlivingItsCancelledCallerTouchesOnlyItsOwnCopies) {
  Pools pools({.io = 2, .blocking = 2});
  const auto rt = pools.executors();
  enum class GivenUp { deadline, cancelled };
  for (const auto how : {GivenUp::deadline, GivenUp::cancelled}) {
    SCOPED_TRACE(how == GivenUp::deadline ? "deadline" : "cancelled task");
    auto started = std::make_shared<std::promise<void>>();
    auto caller_ended = std::make_shared<std::promise<void>>();
    auto seen = std::make_shared<std::promise<std::string>>();
    auto caller = [](RunTime rt, GivenUp how, std::shared_ptr<std::promise<void>> started,
                     std::shared_future<void> caller_ended,
                     std::shared_ptr<std::promise<std::string>> seen) -> asio::awaitable<std::string> {
      // Values of the caller's frame, on the heap (longer than a short string).
      const std::string account(64, 'a');
      const std::vector<std::string> slugs{std::string(48, 's'), std::string(48, 't')};
      auto job = [](const std::string& account, const std::vector<std::string>& slugs,
                    std::shared_ptr<std::promise<void>> started, std::shared_future<void> caller_ended,
                    std::shared_ptr<std::promise<std::string>> seen) {
        started->set_value();
        caller_ended.wait();
        seen->set_value(account + "/" + slugs[0] + "/" + slugs[1]);
      };
      try {
        if (how == GivenUp::deadline) {
          // The job cannot end before the caller does: the deadline is what ends the wait.
          const bool in_time = co_await with_timeout(
              on_blocking(rt.blocking, job, account, slugs, started, caller_ended, seen), std::chrono::milliseconds(1));
          co_return in_time ? "finished" : "given up";
        }
        co_await on_blocking(rt.blocking, job, account, slugs, started, caller_ended, seen);
      } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? "given up" : e.what();
      }
      co_return "finished";
    };
    asio::cancellation_signal cancel;
    std::promise<std::string> ended;
    auto strand = asio::make_strand(rt.io);
    asio::co_spawn(strand, caller(rt, how, started, caller_ended->get_future().share(), seen),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e, std::string outcome) {
                     ended.set_value(e ? "an exception" : outcome);
                   }));
    started->get_future().wait();
    if (how == GivenUp::cancelled) {
      // Emitted on the caller's strand, where its cancellation slot lives.
      std::promise<void> emitted;
      asio::dispatch(strand, [&] {
        cancel.emit(asio::cancellation_type::terminal);
        emitted.set_value();
      });
      emitted.get_future().wait();
    }
    // The caller has ended and its frame is gone; only then does the job go on.
    EXPECT_EQ(ended.get_future().get(), "given up");
    caller_ended->set_value();
    EXPECT_EQ(seen->get_future().get(), std::string(64, 'a') + "/" + std::string(48, 's') + "/" + std::string(48, 't'));
  }
}

// The caller resumes only once the work and what it captured are gone, so a resource
// the work held last (a connection) is closed within the caller's step, never on the
// blocking thread after the caller, its task and maybe the program have moved on. A
// slow release shows it: the caller must still find it done.
TEST(OnBlocking, WhatTheWorkCapturedIsReleasedBeforeTheCallerResumes) {
  Pools pools({.io = 2, .blocking = 2});
  const auto rt = pools.executors();
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<bool>> released) : released(std::move(released)) {}
    ~Held() {
      std::this_thread::sleep_for(200ms);
      *released = true;
    }
    std::shared_ptr<std::atomic<bool>> released;
  };
  for (const bool throws : {false, true}) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto seen = run_on(rt, [](RunTime rt, std::shared_ptr<std::atomic<bool>> released,
                              bool throws) -> asio::awaitable<bool> {
      auto work = [held = std::make_shared<Held>(released), throws] {
        if (throws) throw std::runtime_error("failed");
        return 1;
      };
      try {
        co_await on_blocking(rt.blocking, std::move(work));
      } catch (const std::runtime_error&) {
      }
      co_return released->load();
    }(rt, released, throws));
    EXPECT_TRUE(seen) << (throws ? "after an exception" : "after a value");
  }
}

// Many hand-overs on a pool of several threads: every one resumes its waiter, none
// is lost when the result arrives before the waiter suspends.
TEST(OnBlocking, NoHandOverIsLostOnAPoolOfManyThreads) {
  Pools pools({.io = 8, .blocking = 8});
  const auto rt = pools.executors();
  constexpr int kCalls = 5000;
  std::atomic<int> done = 0;
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        asio::make_strand(rt.io),
        [](RunTime rt, int i) -> asio::awaitable<int> { co_return co_await on_blocking(rt.blocking, [i] { return i; }); }(rt, i),
        [&, i](std::exception_ptr e, int v) {
          EXPECT_FALSE(e);
          EXPECT_EQ(v, i);
          if (++done == kCalls) all.set_value();
        });
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready) << done.load() << " of " << kCalls;
}

}  // namespace
}  // namespace vorlix::runtime
