#include "vorlix/mail_pull/failure_book.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace vorlix::mail_pull {

FailureBook::Mailbox& FailureBook::mailbox(const std::string& binding_id, std::uint32_t uid_validity) {
  auto& box = mailboxes_[binding_id];
  if (box.uid_validity != uid_validity) {
    box.failures.clear();
    box.uid_validity = uid_validity;
  }
  return box;
}

FailureBook::Choice FailureBook::choose(const std::string& binding_id, std::uint32_t uid_validity,
                                        std::vector<std::uint32_t> unseen, std::size_t max) {
  std::sort(unseen.begin(), unseen.end());
  unseen.erase(std::unique(unseen.begin(), unseen.end()), unseen.end());
  std::lock_guard lock(mutex_);
  auto& box = mailbox(binding_id, uid_validity);
  std::erase_if(box.failures, [&](const auto& entry) { return !std::binary_search(unseen.begin(), unseen.end(), entry.first); });

  Choice choice;
  std::vector<std::tuple<int, std::uint32_t>> failed;
  for (auto uid : unseen) {
    if (auto it = box.failures.find(uid); it != box.failures.end()) {
      failed.emplace_back(it->second, uid);
    } else if (choice.fresh.size() < max) {
      choice.fresh.push_back(uid);
    }
  }
  std::sort(failed.begin(), failed.end());
  for (const auto& [count, uid] : failed) {
    if (choice.fresh.size() + choice.retry.size() >= max) break;
    choice.retry.push_back(uid);
  }
  return choice;
}

void FailureBook::failed(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  ++mailbox(binding_id, uid_validity).failures[uid];
}

void FailureBook::delivered(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  mailbox(binding_id, uid_validity).failures.erase(uid);
}

int FailureBook::failures(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) const {
  std::lock_guard lock(mutex_);
  auto box = mailboxes_.find(binding_id);
  if (box == mailboxes_.end() || box->second.uid_validity != uid_validity) return 0;
  auto it = box->second.failures.find(uid);
  return it == box->second.failures.end() ? 0 : it->second;
}

}  // namespace vorlix::mail_pull
