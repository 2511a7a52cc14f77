#pragma once
// Waiting in coroutines: a wall clock whose sleeps a test can move by hand (so no test
// sleeps through a loop's pauses, back-offs or heartbeats), a one-permit wake-up and a
// mutex for coroutines.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vorlix::runtime {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Wall-clock milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
  // Waits `d` on the caller's executor. Cancelling the caller ends the wait early
  // (with an exception, as every cancelled asio wait does).
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// The system's clocks and steady timers.
std::shared_ptr<WallClock> system_wall_clock();

// A one-permit wake-up: `wake` from any thread ends the current `wait`, or, when no
// one waits, the next one at once (several wakes before a wait count as one).
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void wake();
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A mutex for coroutines: waiting for it suspends instead of blocking the thread. The
// guard unlocks when dropped, also when the coroutine holding it is abandoned.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::runtime
