#include "vorlix/mail_pull/process_lease.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlix/log/log.h"

namespace vorlix::mail_pull {

boost::asio::awaitable<std::optional<std::string_view>> process_lease(IngestClient client, MailboxLease lease,
                                                                      LostFlag lost, PullSettings settings,
                                                                      std::shared_ptr<FailureBook> book) {
  if (lost->load(std::memory_order_relaxed)) co_return std::nullopt;
  auto pulled = co_await pull_unseen(lease, settings, *book);
  if (!pulled) {
    log::warn("[mail-pull] pull_unseen 失败 mailbox={} error={}", lease.mailbox_address, pulled.error().display());
    co_return pulled.error().kind == MailPullErrc::login ? kStatusAuthFailed : kStatusNetworkError;
  }
  if (!pulled->skipped.empty()) {
    log::warn("[mail-pull] 本轮有 uid 因 FETCH 失败被跳过(毒信策略,留 UNSEEN 下轮重试) mailbox={} skipped_uids=[{}]",
              lease.mailbox_address, fmt::join(pulled->skipped, ", "));
  }
  auto status = kStatusOk;
  const auto validity = pulled->session.uid_validity();
  for (const auto& message : pulled->messages) {
    if (lost->load(std::memory_order_relaxed)) {
      log::info("[mail-pull] 续租丢失,中途停拉(剩余邮件留 UNSEEN) mailbox={}", lease.mailbox_address);
      break;
    }
    auto sending = client.ingest_email(build_ingest_payload(lease, message));
    auto ingested = co_await std::move(sending);
    if (!ingested) {
      log::warn("[mail-pull] ingest 失败,该封留 UNSEEN 下轮重试 mailbox={} uid={} error={}", lease.mailbox_address,
                message.uid, ingested.error().debug());
      // A message the cloud refuses as it stands must not take a place in every pull.
      if (ingested.error().refuses_message()) book->failed(lease.binding_id, validity, message.uid);
      continue;
    }
    auto marked = co_await pulled->session.mark_seen(message.uid);
    if (!marked) {
      log::warn("[mail-pull] mark_seen 失败,停止本邮箱后续处理(下轮重拉,messageId 幂等) mailbox={} uid={} error={}",
                lease.mailbox_address, message.uid, marked.error().display());
      status = kStatusNetworkError;
      break;
    }
    book->delivered(lease.binding_id, validity, message.uid);
  }
  co_await pulled->session.close();
  co_return status;
}

}  // namespace vorlix::mail_pull
