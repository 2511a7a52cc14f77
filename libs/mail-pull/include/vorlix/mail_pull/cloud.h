#pragma once
// The cloud side of the mail pull: leases (claim, renew, release), the ingest of one
// message and the heartbeat with each mailbox's status. The clients are plain values
// made per cycle from the API base and the cycle's token; they keep nothing between
// calls, and no call is retried.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/mail_pull/fetched_email.h"
#include "vorlix/mail_pull/lease.h"

namespace vorlix::mail_pull {

// Where the cloud is for one cycle: the API base the front end gave, reached with the
// app's trust and proxy rule, and the cycle's token.
struct CloudAccess {
  cloud_client::Endpoint endpoint;
  std::string token;
};

struct CloudLimits {
  std::chrono::milliseconds lease{30'000};  // claim, renew, release: the whole call
  // The heartbeat: the whole call. An ingest: connecting, and any stretch in which no
  // byte moves either way; a large message that keeps moving takes as long as it needs.
  std::chrono::milliseconds ingest{10'000};
  // An ingest as a whole, only against a cloud that trickles: a message at the 64 MiB
  // cap moving at 20 KiB/s still passes within it.
  std::chrono::milliseconds ingest_backstop{std::chrono::hours(1)};
};

inline constexpr char kLeaseDomain[] = "seller";

class LeaseApi {
 public:
  LeaseApi(CloudAccess access, CloudLimits limits = {}) : access_(std::move(access)), limits_(limits) {}

  // Errors: "{action}: {transport text}", "{action} 返回 {status}: {body}",
  // "claim 响应解析失败: {reader text}".
  boost::asio::awaitable<Result<std::vector<MailboxLease>>> claim(std::string holder, std::uint32_t max) const;
  // The lease ids the cloud renewed. "renew 响应解析失败: {reader text}" for a reply
  // without a readable `renewed`.
  boost::asio::awaitable<Result<std::vector<std::string>>> renew(std::string holder,
                                                                 std::vector<std::string> lease_ids) const;
  boost::asio::awaitable<Status> release(std::string holder, std::vector<std::string> lease_ids) const;

 private:
  // The reply's body, or the error text "{action}: ..." / "{action} 返回 {status}: ...".
  boost::asio::awaitable<Result<std::string>> post(std::string action, json::Json body) const;

  CloudAccess access_;
  CloudLimits limits_;
};

struct MailboxStatusItem {
  std::string binding_id;
  std::string status;  // "ok", "auth-failed" or "network-error"

  bool operator==(const MailboxStatusItem&) const = default;
};

inline constexpr std::size_t kHeartbeatMaxItems = 50;

struct HeartbeatPayload {
  std::string owner_kind;
  std::string owner_id;
  std::optional<std::vector<MailboxStatusItem>> mailbox_status;

  json::Json to_json() const;
};

struct IngestEmailPayload {
  std::string owner_kind;
  std::string owner_id;
  std::string from_address;
  std::optional<std::string> from_name;
  std::string to_address;
  std::string subject;
  std::optional<std::string> raw_mime;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  std::string message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::vector<std::string>> references;
  std::string received_at;

  // Keys in this order; absent optional keys left out, never null.
  json::Json to_json() const&;
  // The same, its texts moved into the JSON rather than copied (a whole message).
  json::Json to_json() &&;
};

// The owner from the lease, everything else from the message; the message goes whole
// as `rawMime` and its bodies are never split out.
IngestEmailPayload build_ingest_payload(const MailboxLease& lease, const FetchedEmail& message);
// The same, the message's texts moved into the payload.
IngestEmailPayload build_ingest_payload(const MailboxLease& lease, FetchedEmail&& message);

// What the message costs once prepared for the cloud: the length of its ingest body as
// sent (JSON, escapes included), give or take the owner's few bytes. A message is
// counted at this while it is held.
std::size_t ingest_size(const FetchedEmail& message);

// The ingest's idempotency key of one message: its mailbox (the lease's binding), the
// mailbox's UIDVALIDITY and its UID, which together name it for as long as it exists.
std::string ingest_key(const MailboxLease& lease, std::uint32_t uid_validity, std::uint32_t uid);

enum class IngestErrc {
  not_configured,  // no base or no token: nothing was sent
  http,            // not sent or not answered (connection, TLS, time limit)
  server,          // answered outside 2xx
};

struct IngestError {
  IngestErrc kind;
  std::uint16_t status = 0;  // server only
  std::string text;          // http: the transport's text; server: the reply body (empty when unreadable)

  // NotConfigured, Http("..."), Server(500, "oops").
  std::string debug() const;
  // Whether the cloud refused this message for what it is (a 4xx other than those
  // about the caller or the moment: 401, 403, 408, 429), so sending it again as it
  // stands will fail again.
  bool refuses_message() const;
};

class IngestClient {
 public:
  IngestClient(CloudAccess access, CloudLimits limits = {}) : access_(std::move(access)), limits_(limits) {}

  // With `idempotency_key`, the request carries it as "Idempotency-Key": the same
  // message of the same mailbox always has the same key, so a cloud that honours it
  // records a message sent again (after a crash, a lost answer) once.
  boost::asio::awaitable<std::expected<void, IngestError>> ingest_email(IngestEmailPayload payload,
                                                                        std::string idempotency_key = {}) const;
  // At most the first 50 items are sent; an empty list is sent as [].
  boost::asio::awaitable<std::expected<void, IngestError>> heartbeat_with_status(
      std::string owner_kind, std::string owner_id, std::vector<MailboxStatusItem> items) const;
  boost::asio::awaitable<std::expected<void, IngestError>> send_heartbeat(HeartbeatPayload payload) const;

 private:
  // An ingest's body may be large: its limit is time without progress, not the whole call.
  enum class Limit { whole_call, progress };
  boost::asio::awaitable<std::expected<void, IngestError>> send(std::string method, std::string last_segment,
                                                                std::string json_text, Limit limit,
                                                                std::string idempotency_key = {}) const;
  CloudAccess access_;
  CloudLimits limits_;
};

}  // namespace vorlix::mail_pull
