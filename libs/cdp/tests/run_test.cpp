#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../src/offload.h"
#include "support.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;

// The desktop program runs its commands on a pool of several threads. Blocking work
// that finishes at once must still wake the coroutine that waits for it, whichever
// thread the hand-over lands on.
TEST(Offload, EveryWaiterOnAPoolOfThreadsResumes) {
  // More threads than cores, so a thread is often preempted between handing the work
  // over and starting to wait: the moment a lost wake-up needs.
  constexpr int kCalls = 20000;
  boost::asio::thread_pool pool(32);
  std::atomic<int> finished = 0, right = 0;
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    std::function<int()> work = [i] { return i; };
    boost::asio::co_spawn(pool, detail::offload_until(std::move(work), std::chrono::steady_clock::time_point::max()),
                          [&, i](std::exception_ptr, std::optional<int> value) {
                            if (value == i) ++right;
                            if (++finished == kCalls) all.set_value();
                          });
  }
  auto done = all.get_future().wait_for(30s);
  EXPECT_EQ(done, std::future_status::ready) << finished << " of " << kCalls << " resumed";
  EXPECT_EQ(right, finished);
  if (done != std::future_status::ready) pool.stop();  // a lost waiter would hold the pool forever
  pool.join();
}

TEST(Offload, TheDeadlineEndsTheWaitAndTheWorkIsDiscarded) {
  std::function<int()> slow = [] {
    std::this_thread::sleep_for(3s);
    return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  auto got = run(detail::offload_until(std::move(slow), start + 50ms));
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace vorlix::cdp
