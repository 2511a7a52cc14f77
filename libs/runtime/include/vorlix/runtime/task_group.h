#pragma once
// Tasks that a component starts and must be able to cancel and wait for at shut-down
// (command bodies, monitors, loops). Each task runs on a strand of its own, so its
// coroutine never runs on two threads at once, and carries a cancellation slot.
//
//   group->spawn(rt.io, body());          // runs until it ends or is cancelled
//   ...
//   group->close();                        // no new tasks; running ones get a terminal cancel
//   group->wait_idle(5s);                  // returns when every task has finished

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace vorlix::runtime {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> create();

  // Starts `task` on a new strand of `io`. False (and `task` never runs) once the
  // group is closed. An exception that escapes the task is caught and logged.
  bool spawn(const boost::asio::any_io_executor& io, boost::asio::awaitable<void> task);

  // Refuses new tasks and sends each running task a terminal cancellation.
  void close();
  // Blocks until no task runs or `limit` passes; true when idle.
  bool wait_idle(std::chrono::steady_clock::duration limit);

  std::size_t running() const;
  bool closed() const;

 private:
  TaskGroup() = default;
  struct Entry {
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  void finished(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> tasks_;
};

}  // namespace vorlix::runtime
