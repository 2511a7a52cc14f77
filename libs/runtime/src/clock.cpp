/*
 * Implements the clock over std::chrono's steady clock, with a fresh Asio timer for each wait, so
 * concurrent waits share no state.
 */
#include "vorlix/runtime/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorlix::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<bool> sleep_until(time_point at) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    // as_tuple returns a cancelled wait as an error code instead of throwing, which gives the
    // false result.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

}  // namespace vorlix::runtime
