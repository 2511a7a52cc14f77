#pragma once
// One pull of one leased mailbox: its unseen messages fetched, each handed to the cloud,
// and marked \Seen only once the cloud has it. The server's unseen state is the work
// queue: whatever did not come through stays unseen for a later cycle. One connection
// serves the whole pull: a round takes at most `max_messages`, hands them over (a few
// ingests at once) while the next round is fetched, marks the taken ones in one command,
// and a mailbox with more unseen gets another round at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/mail_pull/cloud.h"
#include "vorlix/mail_pull/failure_book.h"
#include "vorlix/mail_pull/lease.h"
#include "vorlix/mail_pull/puller.h"

namespace vorlix::mail_pull {

// Set by the renewals once the cloud stopped renewing the lease; read before the pull
// starts and before each message is handed over.
using LostFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusAuthFailed = "auth-failed";
inline constexpr std::string_view kStatusNetworkError = "network-error";

// Ingest requests of one mailbox under way at once.
inline constexpr std::size_t kConcurrentIngests = 8;

struct LeasePull {
  // For the heartbeat; nothing when the lease was lost before the pull began.
  std::optional<std::string_view> status;
  // The turn ended with unseen messages left that never failed: the mailbox gave up its
  // place to one waiting (see PullLimits::rounds_per_turn) and wants another turn.
  bool unfinished = false;
};

// One turn of a mailbox's pull. `others_waiting` (may be empty: none) tells whether
// another mailbox waits for this one's place. Never fails: every failure is logged and
// reflected in the status.
boost::asio::awaitable<LeasePull> pull_lease(IngestClient client, MailboxLease lease, LostFlag lost,
                                             PullSettings settings, std::shared_ptr<FailureBook> book,
                                             std::function<bool()> others_waiting);

// The whole pull with no other mailbox waiting: its status for the heartbeat, or nothing
// when the lease was lost before the pull began.
boost::asio::awaitable<std::optional<std::string_view>> process_lease(IngestClient client, MailboxLease lease,
                                                                      LostFlag lost, PullSettings settings,
                                                                      std::shared_ptr<FailureBook> book);

}  // namespace vorlix::mail_pull
