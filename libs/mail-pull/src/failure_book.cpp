/*
 * Remembers per mailbox which messages failed and decides which to fetch in a pull. choose()
 * offers new messages first and fills the remaining room with failed ones whose wait is over;
 * failed() lengthens the wait and delivered() forgets the message. Waits are counted in pulls, not
 * in time, and a mutex guards the shared map.
 */
#include "vorlix/mail_pull/failure_book.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace vorlix::mail_pull {

// Callers must hold mutex_. A changed UIDVALIDITY makes the old UIDs meaningless, so their
// failures go.
FailureBook::Mailbox& FailureBook::mailbox(const std::string& binding_id, std::uint32_t uid_validity) {
  auto& box = mailboxes_[binding_id];
  if (box.uid_validity != uid_validity) {
    box.failures.clear();
    box.uid_validity = uid_validity;
  }
  return box;
}

FailureBook::Choice FailureBook::choose(const std::string& binding_id, std::uint32_t uid_validity,
                                        std::vector<std::uint32_t> unseen, std::size_t max, bool new_pull) {
  std::sort(unseen.begin(), unseen.end());
  unseen.erase(std::unique(unseen.begin(), unseen.end()), unseen.end());
  std::lock_guard lock(mutex_);
  auto& box = mailbox(binding_id, uid_validity);
  // Needs the sorted list; failures no longer unseen are forgotten.
  std::erase_if(box.failures, [&](const auto& entry) { return !std::binary_search(unseen.begin(), unseen.end(), entry.first); });
  if (new_pull) ++box.pulls;

  Choice choice;
  std::vector<std::tuple<int, std::uint32_t>> failed;
  for (auto uid : unseen) {
    if (auto it = box.failures.find(uid); it != box.failures.end()) {
      if (new_pull && it->second.retry_at <= box.pulls) failed.emplace_back(it->second.failures, uid);
    } else if (choice.fresh.size() < max) {
      choice.fresh.push_back(uid);
    } else {
      ++choice.fresh_left;
    }
  }
  // Fewest failures first, then lowest UID.
  std::sort(failed.begin(), failed.end());
  for (const auto& [count, uid] : failed) {
    if (choice.fresh.size() + choice.retry.size() >= max) break;
    choice.retry.push_back(uid);
  }
  return choice;
}

void FailureBook::failed(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto& box = mailbox(binding_id, uid_validity);
  auto& entry = box.failures[uid];
  ++entry.failures;
  // Failures 1 to 5 wait 1, 2, 4, 8 and 16 pulls, up to the cap.
  const int wait = entry.failures >= 6 ? kMaxBackoffPulls : std::min(kMaxBackoffPulls, 1 << (entry.failures - 1));
  entry.retry_at = box.pulls + static_cast<std::uint64_t>(wait);
}

void FailureBook::delivered(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  mailbox(binding_id, uid_validity).failures.erase(uid);
}

int FailureBook::failures(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) const {
  std::lock_guard lock(mutex_);
  auto box = mailboxes_.find(binding_id);
  // Looks up without mailbox(), which would add or reset an entry.
  if (box == mailboxes_.end() || box->second.uid_validity != uid_validity) return 0;
  auto it = box->second.failures.find(uid);
  return it == box->second.failures.end() ? 0 : it->second.failures;
}

}  // namespace vorlix::mail_pull
