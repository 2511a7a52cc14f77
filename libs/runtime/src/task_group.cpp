#include "vorlix/runtime/task_group.h"

#include <cstdlib>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "vorlix/log/log.h"

namespace vorlix::runtime {

namespace asio = boost::asio;

namespace {

// A cancelled task ends by the cancelled wait's error (or, from a wait on two at once,
// by that error of the first): its normal end, not a fault worth a log line.
bool cancelled(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted ||
           error.code() == asio::experimental::error::channel_cancelled;
  } catch (const asio::multiple_exceptions& errors) {
    return errors.first_exception() && cancelled(errors.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<TaskGroup> TaskGroup::create() {
  // Its owner closes it before the last handle goes: a group dropped while open with a
  // task still running leaves that task with no one to cancel or wait for it. Debug
  // builds stop the program there; release builds log it. No lock: the last handle is
  // going, nothing else reaches the group.
  return std::shared_ptr<TaskGroup>(new TaskGroup(), [](TaskGroup* group) {
    if (!group->closed_ && !group->tasks_.empty()) {
      log::error("[runtime] a task group was dropped open with {} task(s) running; its owner never closed it",
                 group->tasks_.size());
#ifndef NDEBUG
      std::abort();
#endif
    }
    delete group;
  });
}

bool TaskGroup::spawn(const asio::any_io_executor& io, asio::awaitable<void> task) {
  auto strand = asio::any_io_executor(asio::make_strand(io));
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    id = next_id_++;
    tasks_.emplace(id, Entry{strand, signal});
  }
  // The signal lives as long as the task: the completion handler holds it.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [weak = weak_from_this(), id, signal](std::exception_ptr e) {
                   if (e && !cancelled(e)) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& error) {
                       log::error("[runtime] task ended by an exception: {}", error.what());
                     } catch (...) {
                       log::error("[runtime] task ended by an exception");
                     }
                   }
                   if (auto self = weak.lock()) self->finished(id);
                 }));
  return true;
}

void TaskGroup::finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  tasks_.erase(id);
  if (tasks_.empty()) idle_.notify_all();
}

void TaskGroup::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& [id, entry] : tasks_) {
    // A signal is emitted on its task's strand, never beside the task's own use of it.
    asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

bool TaskGroup::wait_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return tasks_.empty(); });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool TaskGroup::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vorlix::runtime
