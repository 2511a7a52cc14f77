/*
 * Runs the app's background work on two thread pools, kept apart so that jobs waiting in the
 * blocking pool do not take threads from the workers. One Runtime, created on first use, serves
 * all callers of get.
 */
#include "runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vorlix::desktop {

struct Runtime::Pools {
  // hardware_concurrency may return 0 when the count is unknown; two threads are started then.
  boost::asio::thread_pool workers{std::max(2u, std::thread::hardware_concurrency())};
  boost::asio::thread_pool blocking{16};
};

Runtime::Runtime() : pools_(std::make_unique<Pools>()) {}

Runtime& Runtime::get() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> work) { boost::asio::post(pools_->workers, std::move(work)); }

void Runtime::spawn_blocking(std::function<void()> work) { boost::asio::post(pools_->blocking, std::move(work)); }

boost::asio::thread_pool& Runtime::workers() { return pools_->workers; }
boost::asio::thread_pool& Runtime::blocking() { return pools_->blocking; }

}  // namespace vorlix::desktop
