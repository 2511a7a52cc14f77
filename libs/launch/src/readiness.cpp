/*
 * Remembers under one mutex when each key last passed its check, and lets that pass count for less
 * than 30 seconds.
 */
#include "vorlix/launch/readiness.h"

#include <iterator>

namespace vorlix::launch {

bool ReadinessCache::is_fresh(Instant passed, Instant now) {
  // A clock read earlier than the entry counts as no time passed.
  if (now <= passed) return true;
  // The cast drops fractions: 29.9 s counts as 29 and is fresh, 30.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - passed).count() < 30;
}

bool ReadinessCache::fresh(const Key& key, Instant now) const {
  std::lock_guard hold(mutex_);
  auto it = passed_.find(key);
  return it != passed_.end() && is_fresh(it->second, now);
}

void ReadinessCache::record(const Key& key, Instant now) {
  std::lock_guard hold(mutex_);
  // Expired entries are removed only here, so size() may count stale ones until the next record.
  std::erase_if(passed_, [now](const auto& entry) { return !is_fresh(entry.second, now); });
  passed_.insert_or_assign(key, now);
}

std::size_t ReadinessCache::size() const {
  std::lock_guard hold(mutex_);
  return passed_.size();
}

}  // namespace vorlix::launch
