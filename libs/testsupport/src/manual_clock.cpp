/*
 * A clock that stands still until advance moves it, with coroutines that sleep on it. sleep_until
 * registers a Sleeper and waits on its timer; advance marks those now due and wakes them by
 * cancelling that timer. A test calls wait_for_sleepers first, so that it does not move the time
 * before the coroutines are asleep. mutex_ guards the time, the list and the fired marks.
 */
#include "vorlix/testsupport/manual_clock.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::testsupport {

namespace asio = boost::asio;

struct ManualClock::Sleeper {
  // The timer is set to the end of time so that it does not run out by itself; the deadline counts
  // in the manual clock's time.
  Sleeper(asio::any_io_executor e, time_point at) : executor(e), timer(e, asio::steady_timer::time_point::max()), deadline(at) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched on `executor` only
  time_point deadline;
  bool fired = false;        // under the clock's mutex
};

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Gives true when the clock reached `at`, or was already there, and false when the wait ended some
// other way.
asio::awaitable<bool> ManualClock::sleep_until(time_point at) {
  auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor, at);
  {
    // The check and the registration share one lock. Otherwise advance could pass the deadline in
    // between and the sleeper would miss its wake-up.
    std::lock_guard lock(mutex_);
    if (at <= now_) co_return true;
    sleepers_.push_back(sleeper);
  }
  changed_.notify_all();
  (void)co_await sleeper->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool fired = false;
  {
    std::lock_guard lock(mutex_);
    fired = sleeper->fired;
    std::erase(sleepers_, sleeper);
  }
  changed_.notify_all();
  co_return fired;
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (const auto& s : sleepers_) {
      // A woken sleeper stays listed until its coroutine runs again, so the mark keeps a second
      // advance from waking it twice. A deadline equal to the new time is due.
      if (!s->fired && s->deadline <= now_) {
        s->fired = true;
        due.push_back(s);
      }
    }
    // Wake-ups are posted earliest deadline first; equal deadlines have no set order.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
  }
  // Woken on their own executors, after their wait began (a sleeper registers and starts
  // waiting in one step on its executor).
  for (const auto& s : due) asio::post(s->executor, [s] { s->timer.cancel(); });
}

// Counts only sleepers not yet woken, and gives false if fewer than `count` are there when the
// limit passes.
bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [](const auto& s) { return !s->fired; })) >= count;
  });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& s) { return !s->fired; }));
}

}  // namespace vorlix::testsupport
