#include "vorlix/mail_pull/process_lease.h"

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

// What handing one round's messages over left behind.
struct Delivery {
  bool go_on = true;  // false: the lease was lost, or the marking failed
  std::string_view status = kStatusOk;
};

// One round's messages to the cloud, up to kConcurrentIngests at once (each only while
// the lease holds), then the ones the cloud took marked \Seen in one command.
asio::awaitable<Delivery> deliver(const IngestClient& client, const MailboxLease& lease, const LostFlag& lost,
                                  PullSession& session, const std::vector<FetchedEmail>& messages, FailureBook& book) {
  Delivery delivery;
  const auto validity = session.uid_validity();
  std::vector<bool> taken(messages.size(), false);
  std::size_t next = 0;
  bool lost_seen = false;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < messages.size()) {
      if (lost->load(std::memory_order_relaxed)) {
        lost_seen = true;
        next = messages.size();
        co_return;
      }
      const auto at = next++;
      const auto& message = messages[at];
      auto sending = client.ingest_email(build_ingest_payload(lease, message), ingest_key(lease, validity, message.uid));
      auto ingested = co_await std::move(sending);
      if (ingested) {
        taken[at] = true;
        continue;
      }
      log::warn("[mail-pull] ingest 失败,该封留 UNSEEN 下轮重试 mailbox={} uid={} error={}", lease.mailbox_address,
                message.uid, ingested.error().debug());
      // A message that does not come through backs off, so it does not take a place in
      // every pull; one the cloud never accepted (no answer, or not now) marks the pull.
      book.failed(lease.binding_id, validity, message.uid);
      if (!ingested.error().refuses_message()) delivery.status = kStatusNetworkError;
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
  if (lost_seen) {
    log::info("[mail-pull] 续租丢失,中途停拉(剩余邮件留 UNSEEN) mailbox={}", lease.mailbox_address);
    delivery.go_on = false;
  }

  std::vector<std::uint32_t> uids;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (taken[i]) uids.push_back(messages[i].uid);
  }
  if (uids.empty()) co_return delivery;
  auto marking = session.mark_seen(uids);
  auto marked = co_await std::move(marking);
  if (!marked) {
    log::warn("[mail-pull] mark_seen 失败,停止本邮箱后续处理(下轮重拉,messageId 幂等) mailbox={} uid={} error={}",
              lease.mailbox_address, fmt::join(uids, ","), marked.error().display());
    delivery.status = kStatusNetworkError;
    delivery.go_on = false;
    co_return delivery;
  }
  for (auto uid : uids) book.delivered(lease.binding_id, validity, uid);
  co_return delivery;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string_view>> process_lease(IngestClient client, MailboxLease lease,
                                                                      LostFlag lost, PullSettings settings,
                                                                      std::shared_ptr<FailureBook> book) {
  if (lost->load(std::memory_order_relaxed)) co_return std::nullopt;
  auto pulled = co_await pull_unseen(lease, settings, *book);
  if (!pulled) {
    log::warn("[mail-pull] pull_unseen 失败 mailbox={} error={}", lease.mailbox_address, pulled.error().display());
    co_return pulled.error().kind == MailPullErrc::login ? kStatusAuthFailed : kStatusNetworkError;
  }
  auto status = kStatusOk;
  // A full mailbox is drained on the same session, round after round of at most
  // `max_messages`, instead of one round per cycle.
  Round round = std::move(pulled->round);
  for (int rounds = 1;; ++rounds) {
    if (!round.skipped.empty()) {
      log::warn("[mail-pull] 本轮有 uid 因 FETCH 失败被跳过(毒信策略,留 UNSEEN 下轮重试) mailbox={} skipped_uids=[{}]",
                lease.mailbox_address, fmt::join(round.skipped, ", "));
    }
    auto delivering = deliver(client, lease, lost, pulled->session, round.messages, *book);
    const auto delivery = co_await std::move(delivering);
    if (delivery.status != kStatusOk) status = delivery.status;
    if (!delivery.go_on || status != kStatusOk || !round.more || rounds >= kMaxRoundsPerPull) break;
    auto next = co_await pull_round(pulled->session, lease, settings, *book, false);
    if (!next) {
      log::warn("[mail-pull] pull_unseen 失败 mailbox={} error={}", lease.mailbox_address, next.error().display());
      status = kStatusNetworkError;
      break;
    }
    round = std::move(*next);
  }
  co_await pulled->session.close();
  co_return status;
}

}  // namespace vorlix::mail_pull
