/*
 * Gives coroutines a wall clock whose sleep is a timer, a wake-up that remembers one signal, and a
 * mutex handed from waiter to waiter. The last two work alike: a waiter registers a one-slot
 * mailbox under a std::mutex, releases that mutex and suspends on the mailbox, while the
 * signalling side unregisters the mailbox and sends to it under the same mutex. A waiter whose
 * receive fails can thus tell, by whether its mailbox is still registered, if the signal had
 * already been given to it.
 */
#include "vorlix/runtime/waits.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace vorlix::runtime {

namespace {

namespace asio = boost::asio;

// Milliseconds since the Unix epoch; a clock set before it reads 0.
std::int64_t wall_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}
// One waiter's mailbox: a buffered send is never lost, whether the waiter has started
// waiting yet or not.
using Mailbox = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class SystemClock final : public WallClock {
 public:
  std::int64_t now_ms() const override { return wall_now_ms(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // A cancelled sleep leaves here as an exception, because use_awaitable turns the timer's error
    // code into a throw.
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<WallClock> system_wall_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct Wakeup::Impl {
  std::mutex mutex;
  bool pending = false;
  std::shared_ptr<Mailbox> waiter;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::wake() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->waiter) {
    impl_->waiter->try_send(boost::system::error_code{});
    impl_->waiter.reset();
  } else {
    // Wakes with nobody waiting collapse into one: after three of them, one wait() returns at once
    // and the next suspends.
    impl_->pending = true;
  }
}

asio::awaitable<void> Wakeup::wait() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Mailbox> box;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->pending) {
      impl_->pending = false;
      co_return;
    }
    box = std::make_shared<Mailbox>(executor, 1);
    impl_->waiter = box;
  }
  std::exception_ptr error;
  try {
    co_await box->async_receive(asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    std::lock_guard lock(impl_->mutex);
    // Still registered means no wake() chose this waiter. Left in place, the dead mailbox would
    // swallow the next wake.
    if (impl_->waiter == box) {
      impl_->waiter.reset();
    } else {
      impl_->pending = true;  // a wake raced the cancellation: keep it for the next wait
    }
    std::rethrow_exception(error);
  }
}

struct AsyncMutex::Impl {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<Mailbox>> waiters;
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Mailbox> box;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->locked) {
      impl_->locked = true;
      lock.unlock();
      co_return Guard(this);
    }
    box = std::make_shared<Mailbox>(executor, 1);
    impl_->waiters.push_back(box);
  }
  std::exception_ptr error;
  try {
    co_await box->async_receive(asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    bool granted = false;
    {
      std::lock_guard lock(impl_->mutex);
      auto it = std::find(impl_->waiters.begin(), impl_->waiters.end(), box);
      if (it != impl_->waiters.end()) {
        impl_->waiters.erase(it);
      } else {
        granted = true;  // handed over while being cancelled: pass it on
      }
    }
    // unlock() takes the same non-recursive std::mutex, so it must run after the block above has
    // released it.
    if (granted) unlock();
    std::rethrow_exception(error);
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->waiters.empty()) {
    impl_->locked = false;
    return;
  }
  // `locked` stays true during a hand-over, so a newcomer cannot slip in ahead of the queue. With
  // A holding and B, C queued, A's unlock wakes B, B's wakes C, and C's finds the queue empty and
  // clears the flag.
  auto next = std::move(impl_->waiters.front());
  impl_->waiters.pop_front();
  next->try_send(boost::system::error_code{});
}

}  // namespace vorlix::runtime
