/*
 * Exchanges JSON with the cloud's connect/client/email paths, for mailbox leases on one side and
 * for uploaded messages and heartbeats on the other. Lease calls build an object and go through
 * LeaseApi::post; uploads and heartbeats end in IngestClient::send, which also picks the time
 * limits and the idempotency header. Both use answered() to tell a refusal by the server, which
 * has a status, from an exchange that never got an answer. A fetched message goes through
 * build_ingest_payload and to_json into the request text, and its rvalue path moves the strings so
 * that a large mail is not copied at each step.
 */
#include "vorlix/mail_pull/cloud.h"

#include <fmt/format.h>

#include "vorlix/cloud_client/async.h"
#include "vorlix/cloud_client/call.h"
#include "vorlix/json/fields.h"
#include "vorlix/mail_pull/lease.h"

namespace vorlix::mail_pull {

namespace asio = boost::asio;

namespace {

// The statuses that come with an answer; everything else never got one.
bool answered(const cloud_client::CloudError& error) {
  // With no default label, a compiler can warn here when a new error kind is added and not sorted.
  // Callers read error.status only when the result is true.
  switch (error.kind) {
    case cloud_client::CloudErrc::throttled:
    case cloud_client::CloudErrc::server:
    case cloud_client::CloudErrc::unauthorized:
    case cloud_client::CloudErrc::rejected: return true;
    case cloud_client::CloudErrc::network:
    case cloud_client::CloudErrc::timeout:
    case cloud_client::CloudErrc::cancelled:
    case cloud_client::CloudErrc::bad_reply:
    case cloud_client::CloudErrc::too_large:
    case cloud_client::CloudErrc::invalid_request: return false;
  }
  // Reached only if kind holds a value outside the cases above.
  return false;
}

}  // namespace

// Posts to connect/client/email/lease/<action> with the access token and the lease limit, and
// returns the raw reply text. Parsing is left to claim and renew; release needs no more than the
// success.
asio::awaitable<Result<std::string>> LeaseApi::post(std::string action, json::Json body) const {
  // The action is copied into the path, not moved, because both error texts below still name it.
  auto call = cloud_client::Call::post_json({"connect", "client", "email", "lease", action}, body)
                  .with_bearer(access_.token)
                  .with_limit(limits_.lease);
  auto sent = co_await cloud_client::async_send(access_.endpoint, std::move(call));
  if (!sent) {
    const auto& error = sent.error();
    if (answered(error)) co_return fail(fmt::format("{} 返回 {}: {}", action, error.status, error.detail));
    co_return fail(fmt::format("{}: {}", action, error.detail));
  }
  co_return std::move(sent->body);
}

// Asks for at most `max` leases in the mail domain on behalf of `holder`. A reply that arrives but
// cannot be read as leases is an error too, with a text of its own, so it can be told from a
// failed exchange.
asio::awaitable<Result<std::vector<MailboxLease>>> LeaseApi::claim(std::string holder, std::uint32_t max) const {
  json::Json body = json::Json::object();
  body["domain"] = kLeaseDomain;
  body["holder"] = std::move(holder);
  body["max"] = max;
  // The awaitable gets a statement of its own before the co_await, which keeps non-trivial
  // temporaries out of the awaiting expression; g++ 12 mishandles them there. The other calls
  // below follow the same pattern.
  auto posting = post("claim", std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(reply.error());
  auto leases = leases_from_text(*reply);
  if (!leases) co_return fail("claim 响应解析失败: " + leases.error().message);
  co_return std::move(*leases);
}

// Returns the ids the server lists under "renewed", not the ids that were asked for. A caller must
// compare the two: an id missing from the result was not confirmed.
asio::awaitable<Result<std::vector<std::string>>> LeaseApi::renew(std::string holder,
                                                                  std::vector<std::string> lease_ids) const {
  json::Json body = json::Json::object();
  body["holder"] = std::move(holder);
  body["leaseIds"] = std::move(lease_ids);
  auto posting = post("renew", std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(reply.error());
  // Reading the reply can fail at three points: the text as JSON, the object's fields, and the
  // list of strings. Each gives the same message prefix followed by its own reason.
  auto value = json::parse(*reply);
  if (!value) co_return fail("renew 响应解析失败: " + value.error().message);
  static constexpr std::string_view kNames[] = {"renewed"};
  auto fields = json::Fields::of(*value, {"RenewResponse", kNames});
  if (!fields) co_return fail("renew 响应解析失败: " + fields.error().message);
  auto renewed = fields->strings("renewed");
  if (!renewed) co_return fail("renew 响应解析失败: " + renewed.error().message);
  co_return std::move(*renewed);
}

// The reply's body is not read; an exchange without an error counts as released.
asio::awaitable<Status> LeaseApi::release(std::string holder, std::vector<std::string> lease_ids) const {
  json::Json body = json::Json::object();
  body["holder"] = std::move(holder);
  body["leaseIds"] = std::move(lease_ids);
  auto posting = post("release", std::move(body));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Status{};
}

// An absent status list leaves the "mailboxStatus" key out, while a list that is present but empty
// is written as []. The server can therefore tell "nothing reported" from "no mailboxes".
json::Json HeartbeatPayload::to_json() const {
  json::Json out = json::Json::object();
  out["ownerKind"] = owner_kind;
  out["ownerId"] = owner_id;
  if (mailbox_status) {
    out["mailboxStatus"] = json::Json::array();
    for (const auto& item : *mailbox_status) {
      json::Json entry = json::Json::object();
      entry["bindingId"] = item.binding_id;
      entry["status"] = item.status;
      out["mailboxStatus"].push_back(std::move(entry));
    }
  }
  return out;
}

namespace {

// Payload is `const IngestEmailPayload&` or `IngestEmailPayload&&`: the texts are copied
// or moved accordingly, in one key order for both.
template <class Payload>
json::Json payload_json(Payload&& payload) {
  // Named `p` is an lvalue even for an rvalue payload, so the choice between copy and move has to
  // come from the type Payload&& inside `take`.
  auto&& p = payload;
  auto take = [](auto&& value) -> decltype(auto) {
    if constexpr (std::is_rvalue_reference_v<Payload&&>) {
      return std::move(value);
    } else {
      return static_cast<const std::remove_reference_t<decltype(value)>&>(value);
    }
  };
  json::Json out = json::Json::object();
  // Optional texts that are unset leave their key out instead of writing null.
  auto put = [&out, &take](const char* key, auto& value) {
    if (value) out[key] = take(*value);
  };
  out["ownerKind"] = take(p.owner_kind);
  out["ownerId"] = take(p.owner_id);
  out["fromAddress"] = take(p.from_address);
  put("fromName", p.from_name);
  out["toAddress"] = take(p.to_address);
  out["subject"] = take(p.subject);
  put("rawMime", p.raw_mime);
  put("bodyText", p.body_text);
  put("bodyHtml", p.body_html);
  out["messageId"] = take(p.message_id);
  put("inReplyTo", p.in_reply_to);
  if (p.references) out["references"] = take(*p.references);
  out["receivedAt"] = take(p.received_at);
  return out;
}

// The JSON text length of a string's value, as the compact dump writes it: quotes, two
// characters for the short escapes, six for other control characters.
std::size_t json_string_size(std::string_view text) {
  std::size_t size = 2 + text.size();
  for (char c : text) {
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': size += 1; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) size += 5;
    }
  }
  return size;
}

// Shared body of both build_ingest_payload overloads: the owner comes from the lease by copy, the
// rest from the message by copy or move. The raw message is handed on, and the body_text and
// body_html fields are not set here.
template <class Message>
IngestEmailPayload payload_of(const MailboxLease& lease, Message&& message) {
  auto take = [](auto& value) -> decltype(auto) {
    if constexpr (std::is_rvalue_reference_v<Message&&>) {
      return std::move(value);
    } else {
      return static_cast<const std::remove_reference_t<decltype(value)>&>(value);
    }
  };
  IngestEmailPayload payload;
  payload.owner_kind = lease.owner_kind;
  payload.owner_id = lease.owner_id;
  payload.from_address = take(message.from_address);
  payload.from_name = take(message.from_name);
  payload.to_address = take(message.to_address);
  payload.subject = take(message.subject);
  payload.raw_mime = take(message.raw_mime);
  payload.message_id = take(message.message_id);
  payload.in_reply_to = take(message.in_reply_to);
  // An empty list leaves the optional unset, so payload_json writes no "references" key.
  if (!message.references.empty()) payload.references = take(message.references);
  payload.received_at = take(message.received_at);
  return payload;
}

}  // namespace

json::Json IngestEmailPayload::to_json() const& { return payload_json(*this); }

// Leaves the payload's texts moved from; take body_size and anything else needed from it before
// calling this.
json::Json IngestEmailPayload::to_json() && { return payload_json(std::move(*this)); }

IngestEmailPayload build_ingest_payload(const MailboxLease& lease, const FetchedEmail& message) {
  return payload_of(lease, message);
}

// For a caller that is done with the message: its texts move into the payload, so ingest_size has
// to be asked for beforehand.
IngestEmailPayload build_ingest_payload(const MailboxLease& lease, FetchedEmail&& message) {
  return payload_of(lease, std::move(message));
}

namespace {

// The length of the payload's JSON text at most.
std::size_t body_size(const IngestEmailPayload& payload) {
  // Keys, separators and braces of every key that may be written.
  constexpr std::size_t kFrame = 192;
  auto optional_size = [](const std::optional<std::string>& text) { return text ? json_string_size(*text) : 0; };
  // The thirteen keys with their quotes, colons and commas, the outer braces and the brackets of
  // "references" come to 167 characters, so 192 covers them. A key added to payload_json needs its
  // share here.
  std::size_t size = kFrame + json_string_size(payload.owner_kind) + json_string_size(payload.owner_id) +
                     json_string_size(payload.from_address) + optional_size(payload.from_name) +
                     json_string_size(payload.to_address) + json_string_size(payload.subject) +
                     optional_size(payload.raw_mime) + optional_size(payload.body_text) +
                     optional_size(payload.body_html) + json_string_size(payload.message_id) +
                     optional_size(payload.in_reply_to) + json_string_size(payload.received_at);
  if (payload.references) {
    // The extra 1 is the comma after each entry; the last entry has none, which leaves one
    // character to spare.
    for (const auto& reference : *payload.references) size += json_string_size(reference) + 1;
  }
  return size;
}

}  // namespace

// Estimates a message's JSON size before a payload exists, by the same counting as body_size. The
// owner's values belong to the lease and are not included.
std::size_t ingest_size(const FetchedEmail& message) {
  // Keys, separators and braces of every key that may be written.
  constexpr std::size_t kFrame = 192;
  std::size_t size = kFrame + json_string_size(message.from_address) + json_string_size(message.to_address) +
                     json_string_size(message.subject) + json_string_size(message.raw_mime) +
                     json_string_size(message.message_id) + json_string_size(message.received_at);
  if (message.from_name) size += json_string_size(*message.from_name);
  if (message.in_reply_to) size += json_string_size(*message.in_reply_to);
  for (const auto& reference : message.references) size += json_string_size(reference) + 1;
  return size;
}

// A UID names a message only together with its mailbox's UIDVALIDITY, so both go into the key.
// Binding b1, validity 7 and UID 42 give "mail:b1:7:42", and a repeated upload of that message
// gives the same key again.
std::string ingest_key(const MailboxLease& lease, std::uint32_t uid_validity, std::uint32_t uid) {
  return fmt::format("mail:{}:{}:{}", lease.binding_id, uid_validity, uid);
}

// Texts are dumped as JSON strings, so quotes and line breaks in them come out escaped: status 503
// with the text busy gives Server(503, "busy").
std::string IngestError::debug() const {
  switch (kind) {
    case IngestErrc::not_configured: return "NotConfigured";
    case IngestErrc::http: return fmt::format("Http({})", json::Json(text).dump());
    case IngestErrc::server: return fmt::format("Server({}, {})", status, json::Json(text).dump());
  }
  return {};
}

// True when the server turned down this very message, so that sending it again would not help. 422
// counts; 401 and 403 concern the access, 408 and 429 the moment, and 5xx the server. A failure
// without an answer has another kind and is false as well.
bool IngestError::refuses_message() const {
  return kind == IngestErrc::server && status >= 400 && status <= 499 && status != 401 && status != 403 &&
         status != 408 && status != 429;
}

// Common path of every ingest call. The outcome is one of three errors or success: not configured,
// no answer (status 0), or an answer with its status and detail.
asio::awaitable<std::expected<void, IngestError>> IngestClient::send(std::string method, std::string last_segment,
                                                                     std::string json_text, Limit limit,
                                                                     std::string idempotency_key) const {
  // Checked before anything is built, so a missing endpoint or token costs no network traffic.
  if (access_.endpoint.base().empty() || access_.token.empty()) {
    co_return std::unexpected(IngestError{IngestErrc::not_configured});
  }
  cloud_client::Call call;
  call.method = std::move(method);
  call.path = {"connect", "client", "email", std::move(last_segment)};
  call.with_json_text(std::move(json_text)).with_bearer(access_.token);
  if (limit == Limit::progress) {
    // Counted from the moment the request starts; a message on a slow link that keeps
    // moving is never cut off, one that stops moving (or never connects) is.
    call.with_limit(limits_.ingest_backstop);
    // The same value bounds the connecting and each pause without progress, while the backstop
    // above bounds the whole upload.
    call.connect_limit = limits_.ingest;
    call.stall = limits_.ingest;
  } else {
    call.with_limit(limits_.ingest);
  }
  // An empty key sends no header.
  if (!idempotency_key.empty()) call.with_header("Idempotency-Key", std::move(idempotency_key));
  auto sent = co_await cloud_client::async_send(access_.endpoint, std::move(call));
  if (!sent) {
    const auto& error = sent.error();
    if (answered(error)) {
      co_return std::unexpected(IngestError{IngestErrc::server, static_cast<std::uint16_t>(error.status), error.detail});
    }
    co_return std::unexpected(IngestError{IngestErrc::http, 0, error.detail});
  }
  co_return std::expected<void, IngestError>{};
}

asio::awaitable<std::expected<void, IngestError>> IngestClient::ingest_email(IngestEmailPayload payload,
                                                                             std::string idempotency_key) const {
  // The message's texts move into the JSON and the JSON into its text, written into room
  // made for it at once: from here on the message is held once, as the request's body.
  std::string text;
  // The size must be taken before the next step moves the texts out of the payload. Reserving once
  // avoids regrowing the string, which would hold two copies of a large message for a moment.
  text.reserve(body_size(payload));
  {
    // The inner scope destroys the JSON value before the request starts; otherwise it would stay
    // alive in the coroutine frame during the whole upload.
    const auto body = std::move(payload).to_json();
    // The serializer appends straight to `text` and so uses the reserved room, where dump() would
    // build a string of its own. The replace handler writes U+FFFD for bytes that are not valid
    // UTF-8 instead of throwing.
    nlohmann::detail::serializer<json::Json> writer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                                   json::Json::error_handler_t::replace);
    // Compact and without ASCII escaping: non-ASCII characters stay as their UTF-8 bytes, which is
    // how json_string_size counts them.
    writer.dump(body, false, false, 0);
  }
  auto sending = send("POST", "ingest", std::move(text), Limit::progress, std::move(idempotency_key));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, IngestError>> IngestClient::heartbeat_with_status(
    std::string owner_kind, std::string owner_id, std::vector<MailboxStatusItem> items) const {
  // Items past the cap are dropped from the end, so the order of the list decides which mailboxes
  // are reported.
  if (items.size() > kHeartbeatMaxItems) items.resize(kHeartbeatMaxItems);
  HeartbeatPayload payload{std::move(owner_kind), std::move(owner_id), std::move(items)};
  auto sending = send_heartbeat(std::move(payload));
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, IngestError>> IngestClient::send_heartbeat(HeartbeatPayload payload) const {
  // Heartbeats are small, so one limit covers the whole call, unlike the progress limit of an
  // upload.
  auto sending = send("PUT", "heartbeat", json::dump_compact(payload.to_json()), Limit::whole_call);
  co_return co_await std::move(sending);
}

}  // namespace vorlix::mail_pull
