#include "vorlix/cdp/run.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "offload.h"

namespace vorlix::cdp {
namespace asio = boost::asio;

namespace detail {

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace detail

namespace {

// One io_context on a thread of its own for callers without a run time, so sessions
// opened by one blocking call stay usable in the next.
asio::io_context& private_context() {
  static asio::io_context* context = [] {
    auto* io = new asio::io_context(1);
    std::thread([io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *context;
}

}  // namespace

void block_on_void(asio::awaitable<void> work) {
  std::promise<void> finished;
  auto future = finished.get_future();
  asio::co_spawn(private_context(), std::move(work), [&finished](std::exception_ptr error) {
    if (error) {
      finished.set_exception(error);
    } else {
      finished.set_value();
    }
  });
  future.get();
}

asio::awaitable<Result<http::Response>> send_off_thread(http::Request request) {
  // The request carries its own limit, so the wait needs none of its own.
  // Named, not a temporary of the co_await expression: g++ 12 copies such temporaries
  // bitwise, which breaks the strings captured in them.
  std::function<Result<http::Response>()> work = [request = std::move(request)] { return http::send(request); };
  auto done = co_await detail::offload_until(std::move(work), std::chrono::steady_clock::time_point::max());
  co_return std::move(*done);
}

}  // namespace vorlix::cdp
