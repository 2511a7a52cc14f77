/*
 * Keeps three thread pools behind the executors it hands out; these refer to the pools, so they
 * must not be used once Pools is destroyed.
 */
#include "vorlix/runtime/runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace vorlix::runtime {

struct Pools::Impl {
  // hardware_concurrency may return 0, which the minimum of 2 covers.
  explicit Impl(PoolSizes sizes)
      : io(sizes.io ? sizes.io : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
        blocking(std::max<std::size_t>(1, sizes.blocking)),
        waits(std::max<std::size_t>(1, sizes.waits)) {}
  boost::asio::thread_pool io;
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool waits;
  std::once_flag stopped;
};

Pools::Pools(PoolSizes sizes) : impl_(new Impl(sizes)) {}

Pools::~Pools() {
  stop();
  delete impl_;
}

RunTime Pools::executors() const {
  return RunTime{impl_->io.get_executor(), impl_->blocking.get_executor(), impl_->waits.get_executor()};
}

void Pools::stop() {
  // A concurrent second caller waits here until the first has joined every pool; later calls do
  // nothing.
  std::call_once(impl_->stopped, [this] {
    impl_->io.stop();
    impl_->io.join();
    impl_->blocking.stop();
    impl_->blocking.join();
    impl_->waits.stop();
    impl_->waits.join();
  });
}

}  // namespace vorlix::runtime
