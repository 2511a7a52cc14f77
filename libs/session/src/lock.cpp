/*
 * Guards the session file between processes with a lock file in the runtime directory, either in a
 * single attempt or by waiting up to a limit.
 */
#include "vorlix/session/lock.h"

#include <algorithm>
#include <chrono>

namespace vorlix::session::lock {
namespace {

fs::path lock_path() { return runtime_dir() / kLockFileName; }

constexpr std::chrono::milliseconds kRetryInterval{50};

}  // namespace

// Three outcomes: an error when the attempt itself failed, an empty optional when the lock is held
// elsewhere, and otherwise the lock.
SessionResult<std::optional<SessionLock>> SessionLock::try_acquire() {
  auto attempt = files::FlockFile::try_lock(lock_path());
  if (!attempt) return std::unexpected(SessionError::io(attempt.error().message));
  if (!*attempt) return std::optional<SessionLock>();
  return std::optional<SessionLock>(SessionLock(std::move(**attempt)));
}

// An empty result covers both a timeout and a failure to lock, so callers cannot tell them apart.
std::optional<SessionLock> acquire_with_timeout(std::uint64_t timeout_ms) {
  // Capped so a huge timeout cannot overflow the clock's range (a century is forever here).
  constexpr std::uint64_t kMaxMs = 100ull * 365 * 24 * 3600 * 1000;
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kMaxMs)));
  auto held = files::FlockFile::lock_within(lock_path(), wait, kRetryInterval);
  if (!held) return std::nullopt;
  return SessionLock(std::move(*held));
}

std::optional<SessionLock> acquire_default() { return acquire_with_timeout(kDefaultTimeoutMs); }

}  // namespace vorlix::session::lock
