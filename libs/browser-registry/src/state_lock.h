#pragma once
// The cross-process lock of state.json, as the registry's writers take it.

#include <filesystem>
#include <optional>
#include <utility>

#include "vorlix/files/lock.h"

namespace vorlix::browser_registry::detail {

namespace fs = std::filesystem;

// Writers queue on an exclusive flock of the per-user directory: the kernel lets them
// in one at a time, in about the order they came, and drops the place of a writer that
// dies, so nobody gives up while the queue moves. The head of the queue then takes the
// lock file as every writer always has (created exclusively, holding the pid, removed on
// release): writers that know only the file still wait for it, and a file left by a
// writer that died is taken over.
class StateLock {
 public:
  // Waits for the turn, then for the lock file. Nothing when the file stays with a live
  // holder outside the queue for about 10 s (a writer of an earlier version that hangs).
  static std::optional<StateLock> acquire(const fs::path& dir, const fs::path& lock_file);

  StateLock(StateLock&& other) noexcept
      : queue_fd_(std::exchange(other.queue_fd_, -1)), file_(std::move(other.file_)) {}
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // The lock file goes first, then the place in the queue.
  ~StateLock();

 private:
  StateLock(int queue_fd, files::LockFile file) : queue_fd_(queue_fd), file_(std::move(file)) {}
  int queue_fd_ = -1;  // -1 when the directory could not be locked
  std::optional<files::LockFile> file_;
};

}  // namespace vorlix::browser_registry::detail
