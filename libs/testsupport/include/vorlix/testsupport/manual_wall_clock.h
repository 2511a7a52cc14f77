#pragma once
// A wall clock the test moves by hand (the sync engine and the account browsers' tasks
// read it): sleeps end only when `advance` passes their due time. Unlike ManualClock
// (manual_clock.h, a runtime::Clock), it reads milliseconds since the Unix epoch.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/runtime/waits.h"

namespace vorlix::testsupport {

class ManualWallClock final : public runtime::WallClock {
 public:
  explicit ManualWallClock(std::int64_t start_ms) : now_(start_ms) {}

  std::int64_t now_ms() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    auto executor = co_await boost::asio::this_coro::executor;
    auto box = std::make_shared<Box>(executor, 1);
    {
      std::lock_guard lock(mutex_);
      sleepers_.push_back({now_ + d.count(), d.count(), box});
    }
    try {
      co_await box->async_receive(boost::asio::use_awaitable);
    } catch (...) {
      std::lock_guard lock(mutex_);
      std::erase_if(sleepers_, [&](const Sleeper& s) { return s.box == box; });
      throw;
    }
  }

  // Moves the wall clock on and ends every sleep now due.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d.count();
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.due > now_) return false;
      s.box->try_send(boost::system::error_code{});
      return true;
    });
  }

  // How many sleeps of exactly `d` are waiting.
  std::size_t sleeping(std::chrono::milliseconds d) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.length == d.count(); }));
  }

 private:
  using Box = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    std::int64_t due;
    std::int64_t length;
    std::shared_ptr<Box> box;
  };
  mutable std::mutex mutex_;
  std::int64_t now_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace vorlix::testsupport
