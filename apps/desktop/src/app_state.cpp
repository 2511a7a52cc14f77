#include "app_state.h"

#include "vorlix/mail_pull/loop.h"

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

std::shared_ptr<mail_pull::MailPull> MailPullState::get_or_make(const runtime::RunTime& rt,
                                                               const mail_pull::MailPullSettings& settings) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  if (!pull_) pull_ = std::make_shared<mail_pull::MailPull>(rt, settings);
  return pull_;
}

std::shared_ptr<mail_pull::MailPull> MailPullState::current() {
  std::lock_guard lock(mutex_);
  return pull_;
}

void MailPullState::close(std::chrono::milliseconds limit) {
  std::shared_ptr<mail_pull::MailPull> pull;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pull = pull_;
  }
  if (pull) pull->close(limit);
}

}  // namespace vorlix::desktop
