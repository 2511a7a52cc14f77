/*
 * Keeps one mail pull behind a mutex, made on first demand and never again after closing.
 */
#include "app_state.h"

#include "vorlix/mail_pull/loop.h"

namespace vorlix::desktop {

// Settings count only on the call that makes the pull; later calls get the existing one.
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
  // Waits outside the lock, so other callers are not held up.
  if (pull) pull->close(limit);
}

}  // namespace vorlix::desktop
