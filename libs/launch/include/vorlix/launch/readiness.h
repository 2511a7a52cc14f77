#pragma once
// Login preflights that passed, remembered for 30 s per (owner key, shop id, profile
// id), so that quick relaunches of one account do not ask the cloud again. Kept in
// memory only, in the app's launch services; instants come from a monotonic clock the
// caller passes in.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace vorlix::launch {

class ReadinessCache {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Key {
    std::string owner;
    std::string shop_id;
    std::string profile_id;
    auto operator<=>(const Key&) const = default;
  };

  // Fresh: passed less than 30 whole seconds before `now` (29.9 s is, 30.0 s is not).
  bool fresh(const Key& key, Instant now) const;
  // Drops every entry that is no longer fresh, then records `key` as passed at `now`.
  void record(const Key& key, Instant now);
  std::size_t size() const;

 private:
  static bool is_fresh(Instant passed, Instant now);
  mutable std::mutex mutex_;
  std::map<Key, Instant> passed_;
};

}  // namespace vorlix::launch
