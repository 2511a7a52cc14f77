#pragma once
// A clock that moves only when the test moves it. Sleepers wake, in deadline order, when
// `advance` passes their deadline; `wait_for_sleepers` lets the test wait until the code
// under test has reached its next wait, so a test of "after 180 s" runs in milliseconds
// without guessing how long the code takes to get there.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "vorlix/runtime/clock.h"

namespace vorlix::testsupport {

class ManualClock final : public runtime::Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<bool> sleep_until(time_point at) override;

  // Moves the time on and wakes every sleeper whose deadline it passed.
  void advance(duration d);
  // True once at least `count` sleepers wait, false when `limit` (real time) passed first.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{};
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vorlix::testsupport
