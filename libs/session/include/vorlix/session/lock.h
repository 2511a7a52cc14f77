#pragma once
// The session lock: an advisory exclusive lock on the persistent file
// vorlix-session.lock in the runtime directory. Two holders exclude each other
// whether they are threads of one process or separate processes.

#include <cstdint>
#include <optional>

#include "vorlix/files/lock.h"
#include "vorlix/session/session.h"

namespace vorlix::session::lock {

inline constexpr std::uint64_t kDefaultTimeoutMs = 5000;

class SessionLock {
 public:
  // An io error (directory or lock file not creatable), busy (nullopt), or the lock.
  static SessionResult<std::optional<SessionLock>> try_acquire();

 private:
  friend std::optional<SessionLock> acquire_with_timeout(std::uint64_t timeout_ms);
  explicit SessionLock(files::FlockFile file) : file_(std::move(file)) {}
  files::FlockFile file_;
};

// Tries every 50 ms until the lock is held or `timeout_ms` has passed; the first
// attempt is always made. I/O errors count as busy.
std::optional<SessionLock> acquire_with_timeout(std::uint64_t timeout_ms);

std::optional<SessionLock> acquire_default();

}  // namespace vorlix::session::lock
