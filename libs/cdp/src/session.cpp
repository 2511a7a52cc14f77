/*
 * Sends DevTools commands over one WebSocket, pairs each with its reply by id, and hands out the
 * browser's events. A command goes out as a single JSON text; messages are then read until one
 * carries its id, and whatever else arrives meanwhile is discarded, events included. Reading for
 * events likewise discards replies, so a session serves one reading call at a time. Failures come
 * back as values naming the kind of error and, for commands, the method. Both read loops lend the
 * session's spare string to the socket and take it back after each message.
 */
#include "vorlix/cdp/session.h"

#include <boost/asio/this_coro.hpp>

#include "fail.h"
#include "vorlix/json/member.h"

namespace vorlix::cdp {
namespace {

using Clock = std::chrono::steady_clock;
using detail::fail_with;

// The browser writes a string cut inside a surrogate pair as a lone "\ud83d" and nests
// replies as deep as a page's values go; its own reader takes both.
constexpr json::ParseOptions kReplyReading{.duplicates = json::Duplicates::last_wins,
                                           .lone_surrogates = json::LoneSurrogates::replace,
                                           .max_depth = 1000};

// A reply answers request `id` only when its `id` is that unsigned integer.
bool answers(const json::Json& message, std::uint64_t id) {
  // The type is tested before the value is read, so an id of -1, 7.5 or "7" never matches.
  const json::Json* given = json::member(message, "id");
  return given != nullptr && given->is_number_unsigned() && given->get<std::uint64_t>() == id;
}

}  // namespace

CdpSession::CdpSession(WebSocket ws, Limits limits) : ws_(std::move(ws)), limits_(limits) {}

// The id counter is copied by value and numbering goes on from there, so ids already used on this
// connection are not given out again. Nothing else may use `other` during the move.
CdpSession::CdpSession(CdpSession&& other) noexcept
    : ws_(std::move(other.ws_)),
      next_id_(other.next_id_.load()),
      limits_(other.limits_),
      spare_(std::move(other.spare_)) {}

CdpSession& CdpSession::operator=(CdpSession&& other) noexcept {
  if (this != &other) {
    // The connection held until now is dropped by this assignment, without a close frame.
    ws_ = std::move(other.ws_);
    next_id_.store(other.next_id_.load());
    limits_ = other.limits_;
    spare_ = std::move(other.spare_);
  }
  return *this;
}

CdpSession::~CdpSession() = default;

asio::awaitable<CdpResult<CdpSession>> open_session(asio::any_io_executor blocking, std::string ws_url, Limits limits) {
  auto ws = co_await WebSocket::connect(std::move(blocking), ws_url, limits.socket);
  // `connect` was given a copy of the URL, so the text is still here for the error.
  if (!ws) co_return std::unexpected(CdpError{CdpErrc::connect, {}, ws.error().message, std::move(ws_url)});
  co_return CdpSession(std::move(*ws), limits);
}

asio::awaitable<CdpResult<CdpSession>> cdp_connect(asio::any_io_executor blocking, std::string endpoint,
                                                   Limits limits) {
  auto url = co_await resolve_cdp_ws_url(blocking, std::move(endpoint), limits);
  if (!url) co_return std::unexpected(url.error());
  co_return co_await open_session(std::move(blocking), std::move(*url), limits);
}

asio::awaitable<CdpResult<json::Json>> send_recv(CdpSession& session, std::string method, json::Json params) {
  // With no `known` the empty optional is never returned, so the double dereference below always
  // finds a value.
  auto reply = co_await send_recv_unless_known(session, std::move(method), std::move(params), nullptr);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(**reply);
}

// An empty optional means that `known` recognised the reply from its raw text and parsing was
// skipped.
asio::awaitable<CdpResult<std::optional<json::Json>>> send_recv_unless_known(
    CdpSession& session, std::string method, json::Json params, std::function<bool(std::string_view)> known,
    Watch watch) {
  const std::uint64_t id = session.next_id_.fetch_add(1);
  json::Json request = json::Json::object();
  request["id"] = id;
  // Copied, not moved: the errors below still name the method.
  request["method"] = method;
  request["params"] = std::move(params);
  std::string frame = json::dump_sorted(request);
  if (auto sent = co_await session.ws_.send_text(std::move(frame)); !sent) {
    co_return fail_with(CdpErrc::send, sent.error().message, std::move(method));
  }

  // An event never starts with "id", and the id is this request's alone.
  const std::string reply_start = "{\"id\":" + std::to_string(id) + ",\"result\":";
  // Set once, after the send: skipped messages use up the same limit instead of restarting it.
  const auto deadline = Clock::now() + session.limits_.reply;
  // A watch given without `known` is never called.
  if (!known) watch = nullptr;
  for (;;) {
    // Each round needs the watch, so it is copied.
    auto incoming = co_await session.ws_.next(deadline, watch, std::move(session.spare_));
    // Whatever becomes of this message, its storage reads the next one.
    struct HandBack {
      // Declared after `incoming` and so destroyed before it: the payload is still alive when
      // `continue` or `co_return` runs the destructor.
      std::string& from;
      std::string& into;
      ~HandBack() {
        if (from.capacity() > into.capacity()) into = std::move(from);
      }
    } hand_back{incoming.payload, session.spare_};
    switch (incoming.kind) {
      case Incoming::Kind::text: {
        // For id 7 the text must begin {"id":7,"result": and the comma keeps out a reply to 70.
        // Error replies, other layouts and replies that `known` turns down go on to the parser.
        if (known && incoming.payload.starts_with(reply_start) && known(incoming.payload)) {
          co_return std::optional<json::Json>();
        }
        auto message = json::parse(incoming.payload, kReplyReading);
        // A message that cannot be read may be the reply, and only one request waits.
        if (!message && session.limits_.skip_unreadable_frames) continue;
        // When skipping is on and the unreadable message was the reply, the loop reads on until
        // the deadline or the end of the connection.
        if (!message) co_return fail_with(CdpErrc::bad_reply, std::move(message.error().message), std::move(method));
        if (!answers(*message, id)) continue;  // events, other ids
        if (auto error = message->find("error"); error != message->end()) {
          co_return fail_with(CdpErrc::remote, json::dump_sorted(*error), std::move(method));
        }
        auto result = message->find("result");
        // A reply with neither member yields JSON null, which is distinct from the empty optional.
        co_return std::optional(result != message->end() ? std::move(*result) : json::Json(nullptr));
      }
      case Incoming::Kind::close:
        co_return fail_with(CdpErrc::closed, {}, std::move(method));
      case Incoming::Kind::end:
        co_return fail_with(CdpErrc::dropped, {}, std::move(method));
      // The session stays usable: a reply to 8 that comes late, while 9 is awaited, fails the id
      // test and is skipped.
      case Incoming::Kind::timeout:
        co_return fail_with(CdpErrc::timeout, detail::limit_text(session.limits_.reply), std::move(method));
      // The socket layer stops reading after an oversized message, so later reads report the end
      // of the stream.
      case Incoming::Kind::too_large:
        co_return fail_with(CdpErrc::too_large, detail::size_text(incoming.cap), std::move(method));
      case Incoming::Kind::binary:
      case Incoming::Kind::error:  // the next read reports the end of the stream
        continue;
    }
  }
}

// Returns once the text is written. The reply, even an error, is skipped by whichever call reads
// next.
asio::awaitable<CdpStatus> send_only(CdpSession& session, std::string method, json::Json params,
                                     std::optional<std::string> session_id) {
  json::Json request = json::Json::object();
  request["id"] = session.next_id_.fetch_add(1);
  request["method"] = method;
  request["params"] = std::move(params);
  if (session_id) request["sessionId"] = std::move(*session_id);
  if (auto sent = co_await session.ws_.send_text(json::dump_sorted(request)); !sent) {
    co_return fail_with(CdpErrc::send, sent.error().message, std::move(method));
  }
  co_return CdpStatus{};
}

asio::awaitable<CdpResult<json::Json>> next_event(CdpSession& session, Clock::time_point deadline) {
  for (;;) {
    auto incoming = co_await session.ws_.next(deadline, {}, std::move(session.spare_));
    struct HandBack {
      std::string& from;
      std::string& into;
      ~HandBack() {
        if (from.capacity() > into.capacity()) into = std::move(from);
      }
    } hand_back{incoming.payload, session.spare_};
    switch (incoming.kind) {
      case Incoming::Kind::text: {
        auto message = json::parse(incoming.payload, kReplyReading);
        // Unreadable messages are skipped here whatever `skip_unreadable_frames` says, as no
        // request is waiting on them.
        if (!message || !message->is_object()) continue;
        const json::Json* method = json::member(*message, "method");
        if (method == nullptr || !method->is_string()) continue;  // a reply
        json::Json event = json::Json::object();
        event["method"] = *method;
        const json::Json* params = json::member(*message, "params");
        // Callers always find `params`; an event without any gets an empty object.
        event["params"] = params != nullptr ? *params : json::Json::object();
        if (const json::Json* from = json::member(*message, "sessionId"); from != nullptr && from->is_string()) {
          event["sessionId"] = *from;
        }
        co_return event;
      }
      case Incoming::Kind::close:
        co_return fail_with(CdpErrc::closed);
      case Incoming::Kind::end:
        co_return fail_with(CdpErrc::dropped);
      case Incoming::Kind::timeout:
        co_return fail_with(CdpErrc::timeout);
      case Incoming::Kind::too_large:
        co_return fail_with(CdpErrc::too_large, detail::size_text(incoming.cap));
      case Incoming::Kind::binary:
      case Incoming::Kind::error:  // the next read reports the end of the stream
        continue;
    }
  }
}

asio::awaitable<CdpResult<json::Json>> cdp_eval(CdpSession& session, std::string expression) {
  json::Json params = json::Json::object();
  params["expression"] = std::move(expression);
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  // Ten seconds in the protocol's milliseconds, for the browser to stop the script. The session's
  // reply limit runs separately and may end the wait sooner.
  params["timeout"] = 10000;
  auto reply = co_await send_recv(session, "Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->is_object()) {
    // Tested first, because a script that throws is answered with a `result` as well.
    if (auto details = reply->find("exceptionDetails"); details != reply->end()) {
      co_return fail_with(CdpErrc::script, json::dump_sorted(*details), "Runtime.evaluate");
    }
    // For 1+2 the reply is {"result":{"type":"number","value":3}} and 3 is returned. A result
    // without `value`, such as undefined, becomes null.
    if (auto result = reply->find("result"); result != reply->end() && result->is_object()) {
      if (auto value = result->find("value"); value != result->end()) co_return std::move(*value);
    }
  }
  co_return json::Json(nullptr);
}

// Takes the session over, sends a close frame and shuts the socket without waiting for the peer's
// answer.
asio::awaitable<void> close(CdpSession session) { co_await session.ws_.close_now(); }

// Sends no close frame, but unlike the destructor waits until the socket is shut.
asio::awaitable<void> drop(CdpSession session) { co_await session.ws_.drop_now(); }

}  // namespace vorlix::cdp
