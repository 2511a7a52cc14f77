#pragma once
// The program's one asynchronous run time: a pool of I/O threads for coroutines and
// timers, a pool for blocking work (file locks, libcurl easy calls, libssh), and a pool
// for blocking calls that may wait a minute or more (the person's confirmation, large
// uploads and downloads), so short blocking work never queues behind them.
// The program creates it once and hands its executors down; libraries never start
// pools or threads of their own.
//
//   runtime::Pools pools;                                   // owned by main
//   auto rt = pools.executors();
//   asio::co_spawn(asio::make_strand(rt.io), body(rt), asio::detached);
//   ...
//   pools.stop();                                           // at exit: cancel, join

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace vorlix::runtime {

// The executors callers pass down. Copyable and cheap.
struct RunTime {
  boost::asio::any_io_executor io;        // coroutines, timers, sockets
  boost::asio::any_io_executor blocking;  // calls that block their thread
  boost::asio::any_io_executor waits;     // blocking calls that may take minutes
};

struct PoolSizes {
  std::size_t io = 0;        // 0: one per core, at least 2
  std::size_t blocking = 16;
  std::size_t waits = 8;
};

// Owns the pools. Destroying it stops them and joins their threads.
class Pools {
 public:
  explicit Pools(PoolSizes sizes = {});
  ~Pools();
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;

  RunTime executors() const;

  // Stops taking work and joins the I/O threads, then the blocking threads, then the
  // long waits'. Work still queued is dropped; a blocking call under way is waited
  // for. Idempotent.
  void stop();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vorlix::runtime
