#include "vorlix/mail_pull/process_lease.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlix/log/log.h"

namespace vorlix::mail_pull {

namespace asio = boost::asio;

namespace {

std::vector<std::uint32_t> uids_of(const std::vector<FetchedEmail>& messages) {
  std::vector<std::uint32_t> uids;
  uids.reserve(messages.size());
  for (const auto& message : messages) uids.push_back(message.uid);
  return uids;
}

// What handing one round's messages to the cloud left behind.
struct Handed {
  std::vector<std::uint32_t> taken;  // the cloud has them: to be marked \Seen
  bool lost = false;                 // the lease was lost on the way
  std::string_view status = kStatusOk;
};

// One round's messages to the cloud, up to kConcurrentIngests at once, each only while
// the lease holds. Touches no IMAP session, so the next round can be fetched meanwhile.
// Each message moves into its request: it is held once, as the cloud receives it, and
// is gone once its request ended.
asio::awaitable<Handed> hand_over(const IngestClient& client, const MailboxLease& lease, const LostFlag& lost,
                                  std::uint32_t validity, std::vector<FetchedEmail> messages, FailureBook& book) {
  Handed handed;
  const auto uids = uids_of(messages);
  std::vector<bool> taken(messages.size(), false);
  std::size_t next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < messages.size()) {
      if (lost->load(std::memory_order_relaxed)) {
        handed.lost = true;
        next = messages.size();
        co_return;
      }
      const auto at = next++;
      const auto uid = uids[at];
      auto payload = build_ingest_payload(lease, std::move(messages[at]));
      auto sending = client.ingest_email(std::move(payload), ingest_key(lease, validity, uid));
      auto ingested = co_await std::move(sending);
      if (ingested) {
        taken[at] = true;
        continue;
      }
      log::warn("[mail-pull] ingest 失败,该封留 UNSEEN 下轮重试 mailbox={} uid={} error={}", lease.mailbox_address,
                uid, ingested.error().debug());
      // A message that does not come through backs off, so it does not take a place in
      // every pull; one the cloud never accepted (no answer, or not now) marks the pull.
      book.failed(lease.binding_id, validity, uid);
      if (!ingested.error().refuses_message()) handed.status = kStatusNetworkError;
    }
  };
  auto all = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    static_assert(kConcurrentIngests == 8);
    co_await ((worker() && worker() && worker() && worker()) && (worker() && worker() && worker() && worker()));
  };
  // The workers share this frame's state: one strand for them all.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, all(), asio::use_awaitable);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (taken[i]) handed.taken.push_back(uids[i]);
  }
  co_return handed;
}

// The messages the cloud took, marked \Seen in one command. False when that failed.
asio::awaitable<bool> mark(const MailboxLease& lease, PullSession& session, std::vector<std::uint32_t> uids,
                           FailureBook& book) {
  if (uids.empty()) co_return true;
  const auto validity = session.uid_validity();
  auto marking = session.mark_seen(uids);
  auto marked = co_await std::move(marking);
  if (!marked) {
    log::warn("[mail-pull] mark_seen 失败,停止本邮箱后续处理(下轮重拉,messageId 幂等) mailbox={} uid={} error={}",
              lease.mailbox_address, fmt::join(uids, ","), marked.error().display());
    co_return false;
  }
  for (auto uid : uids) book.delivered(lease.binding_id, validity, uid);
  co_return true;
}

}  // namespace

boost::asio::awaitable<LeasePull> pull_lease(IngestClient client, MailboxLease lease, LostFlag lost,
                                             PullSettings settings, std::shared_ptr<FailureBook> book,
                                             std::function<bool()> others_waiting) {
  using namespace asio::experimental::awaitable_operators;
  LeasePull outcome;
  if (lost->load(std::memory_order_relaxed)) co_return outcome;
  auto pulled = co_await pull_unseen(lease, settings, *book);
  if (!pulled) {
    log::warn("[mail-pull] pull_unseen 失败 mailbox={} error={}", lease.mailbox_address, pulled.error().display());
    outcome.status = pulled.error().kind == MailPullErrc::login ? kStatusAuthFailed : kStatusNetworkError;
    co_return outcome;
  }
  auto& session = pulled->session;
  std::string_view status = kStatusOk;
  // A full mailbox is drained on the same session, round after round of at most
  // `max_messages` and `held_bytes`: while the cloud takes one round, the next is fetched
  // in the room it leaves, and the round taken is marked once both are done.
  Round round = std::move(pulled->round);
  for (int rounds = 1;; ++rounds) {
    if (!round.skipped.empty()) {
      log::warn("[mail-pull] 本轮有 uid 因 FETCH 失败被跳过(毒信策略,留 UNSEEN 下轮重试) mailbox={} skipped_uids=[{}]",
                lease.mailbox_address, fmt::join(round.skipped, ", "));
    }
    // A turn ends after `rounds_per_turn` rounds only when another mailbox waits for it.
    const bool turn_over = rounds % std::max(settings.limits.rounds_per_turn, 1) == 0 && others_waiting && others_waiting();
    const bool fetch_next = round.more && !turn_over;
    // The next round comes while the cloud takes this one only in the room this one
    // leaves; a round that filled it is handed over first.
    const bool alongside = fetch_next && round.bytes < settings.limits.held_bytes;
    const auto in_flight = uids_of(round.messages);
    auto handing = hand_over(client, lease, lost, session.uid_validity(), std::move(round.messages), *book);
    Handed handed;
    std::optional<PullResult<Round>> next;
    if (alongside) {
      auto fetching = pull_round(session, lease, settings, *book, false, in_flight, round.bytes);
      auto together = std::move(handing) && std::move(fetching);
      auto both = co_await std::move(together);
      handed = std::move(std::get<0>(both));
      next = std::move(std::get<1>(both));
    } else {
      handed = co_await std::move(handing);
    }
    if (handed.lost) log::info("[mail-pull] 续租丢失,中途停拉(剩余邮件留 UNSEEN) mailbox={}", lease.mailbox_address);
    if (handed.status != kStatusOk) status = handed.status;
    auto marking = mark(lease, session, std::move(handed.taken), *book);
    if (!co_await std::move(marking)) {
      status = kStatusNetworkError;
      break;
    }
    if (handed.lost || status != kStatusOk) break;
    if (!fetch_next) {
      outcome.unfinished = round.more;
      break;
    }
    if (!next) {
      auto fetching = pull_round(session, lease, settings, *book, false, in_flight);
      next = co_await std::move(fetching);
    }
    if (!*next) {
      log::warn("[mail-pull] pull_unseen 失败 mailbox={} error={}", lease.mailbox_address, next->error().display());
      status = kStatusNetworkError;
      break;
    }
    round = std::move(**next);
  }
  co_await session.close();
  outcome.status = status;
  co_return outcome;
}

boost::asio::awaitable<std::optional<std::string_view>> process_lease(IngestClient client, MailboxLease lease,
                                                                      LostFlag lost, PullSettings settings,
                                                                      std::shared_ptr<FailureBook> book) {
  auto pulling = pull_lease(std::move(client), std::move(lease), std::move(lost), std::move(settings), std::move(book), {});
  auto pulled = co_await std::move(pulling);
  co_return pulled.status;
}

}  // namespace vorlix::mail_pull
