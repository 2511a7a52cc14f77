#pragma once
// Time as a component waits on it: the steady clock in the program, a clock the test
// moves by hand in tests, so a wait of minutes runs in a moment and in a known order.
//
//   co_await clock->sleep_for(60s);          // false when the caller was cancelled first

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vorlix::runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Waits on the caller's executor until `at`; returns early (false) when the caller is
  // cancelled.
  virtual boost::asio::awaitable<bool> sleep_until(time_point at) = 0;

  boost::asio::awaitable<bool> sleep_for(duration d) { return sleep_until(now() + d); }
};

// The steady clock, waited on with Asio timers.
std::shared_ptr<Clock> steady_clock();

}  // namespace vorlix::runtime
