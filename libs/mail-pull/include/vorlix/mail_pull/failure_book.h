#pragma once
// The messages of each mailbox that failed to come through (unfetchable, or refused by
// the cloud for what they are), so that they never hold their mailbox back: a pull takes
// the unseen messages that never failed first and retries failed ones only in the room
// left, each after a back-off that doubles with its failures (1, 2, 4 ... up to
// kMaxBackoffPulls pulls of its mailbox). Kept for the app's life by whoever owns the
// mail pull; safe to share.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::mail_pull {

class FailureBook {
 public:
  static constexpr int kMaxBackoffPulls = 32;

  struct Choice {
    std::vector<std::uint32_t> fresh;  // the smallest UIDs that never failed, ascending
    std::vector<std::uint32_t> retry;  // in the room left, back-off over: fewest failures first, then smaller UIDs
    std::size_t fresh_left = 0;        // UIDs that never failed and did not fit
  };
  // One pull's choice: at most `max` of `unseen` in all. Forgets entries of UIDs no
  // longer unseen, and all of a mailbox's entries when its UIDVALIDITY changed.
  // A later round of the same pull (`new_pull` false) takes only UIDs that never failed
  // and leaves the back-off as it is.
  Choice choose(const std::string& binding_id, std::uint32_t uid_validity, std::vector<std::uint32_t> unseen,
                std::size_t max, bool new_pull = true);
  void failed(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid);
  void delivered(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid);

  // Failures noted for one message (0 when none).
  int failures(const std::string& binding_id, std::uint32_t uid_validity, std::uint32_t uid) const;

 private:
  struct Entry {
    int failures = 0;
    std::uint64_t retry_at = 0;  // the mailbox's pull from which it may be tried again
  };
  struct Mailbox {
    std::uint32_t uid_validity = 0;
    std::uint64_t pulls = 0;  // choices made
    std::map<std::uint32_t, Entry> failures;
  };
  Mailbox& mailbox(const std::string& binding_id, std::uint32_t uid_validity);

  mutable std::mutex mutex_;
  std::map<std::string, Mailbox, std::less<>> mailboxes_;
};

}  // namespace vorlix::mail_pull
