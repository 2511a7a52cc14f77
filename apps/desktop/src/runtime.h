#pragma once
// The asynchronous run time: a pool of worker threads for command bodies and
// background tasks, and a separate pool for blocking file, lock and network work.

#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace vorlix::desktop {

class Runtime {
 public:
  // The process-wide run time, started on first use.
  static Runtime& get();

  // Runs `work` on a worker thread; nothing waits for it.
  void spawn(std::function<void()> work);
  // Runs `work` on the blocking pool.
  void spawn_blocking(std::function<void()> work);

  boost::asio::thread_pool& workers();
  boost::asio::thread_pool& blocking();

 private:
  Runtime();
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace vorlix::desktop
