/*
 * Checks how a task group ends: closing it cancels sleeping tasks and refuses new ones, an
 * exception stays within its task, and waiting for idle respects its limit. Each test declares the
 * pools before the group, so the group's handle goes first and the executors outlive it.
 */
#include "vorlix/runtime/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TaskGroup, CloseCancelsRunningTasksAndRefusesNewOnes) {
  Pools pools({.io = 2, .blocking = 1});
  auto group = TaskGroup::create();
  std::atomic<int> woke_early = 0;
  for (int i = 0; i < 4; ++i) {
    // The counter is passed as an argument, not captured: the lambda object dies with this
    // statement, while the coroutine frame keeps its parameters.
    ASSERT_TRUE(group->spawn(pools.executors().io, [](std::atomic<int>& woke) -> asio::awaitable<void> {
      if (!co_await sleep_for(1h)) ++woke;
    }(woke_early)));
  }
  while (group->running() != 4) std::this_thread::sleep_for(1ms);
  group->close();
  EXPECT_TRUE(group->wait_idle(30s));
  EXPECT_EQ(woke_early.load(), 4);
  EXPECT_FALSE(group->spawn(pools.executors().io, []() -> asio::awaitable<void> { co_return; }()));
}

TEST(TaskGroup, AnEscapingExceptionEndsOnlyItsTask) {
  Pools pools({.io = 2, .blocking = 1});
  auto group = TaskGroup::create();
  std::atomic<bool> other = false;
  group->spawn(pools.executors().io, []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Makes the lambda a coroutine; without it the throw would happen in the test body, before
    // spawn() is called.
    co_return;
  }());
  group->spawn(pools.executors().io, [](std::atomic<bool>& other) -> asio::awaitable<void> {
    other = true;
    co_return;
  }(other));
  EXPECT_TRUE(group->wait_idle(30s));
  EXPECT_TRUE(other.load());
}

TEST(TaskGroup, WaitIdleIsBounded) {
  Pools pools({.io = 1, .blocking = 1});
  auto group = TaskGroup::create();
  group->spawn(pools.executors().io, []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  EXPECT_FALSE(group->wait_idle(20ms));
  // The task sleeps for an hour, so only this cancellation lets the second wait succeed.
  group->close();
  EXPECT_TRUE(group->wait_idle(30s));
}

// Its owner must close it: a group whose last handle goes while it is open and a task
// runs stops a debug build; closed first, the same drop is fine.
TEST(TaskGroup, DroppedOpenWithATaskRunningIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check stops debug builds only";
#else
  // The pools start threads, so the death test's child re-executes the binary instead of
  // continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto drop = [](bool close_first) {
    Pools pools({.io = 1, .blocking = 1});
    auto group = TaskGroup::create();
    group->spawn(pools.executors().io, []() -> asio::awaitable<void> { co_await sleep_for(1h); }());
    while (group->running() != 1) std::this_thread::sleep_for(1ms);
    if (close_first) group->close();
    group.reset();
  };
  EXPECT_DEATH(drop(false), "dropped open with 1 task");
  // There is no wait_idle() between close and drop, so the task may still be ending when the
  // handle goes.
  drop(true);
#endif
}

}  // namespace
}  // namespace vorlix::runtime
