#include "app_state.h"

namespace vorlix::desktop {

std::pair<std::uint64_t, std::future<CliOpOutcome>> SellerCliOps::begin() {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  auto& promise = pending_[id];
  return {id, promise.get_future()};
}

void SellerCliOps::complete(std::uint64_t op_id, CliOpOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(op_id);
  if (it == pending_.end()) return;
  // A requester that already gave up leaves a future nobody reads; the value is dropped.
  it->second.set_value(std::move(outcome));
  pending_.erase(it);
}

void SellerCliOps::forget(std::uint64_t op_id) {
  std::lock_guard lock(mutex_);
  pending_.erase(op_id);
}

}  // namespace vorlix::desktop
