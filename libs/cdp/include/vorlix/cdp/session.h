#pragma once
// The DevTools client: one WebSocket connection to one target (the browser or a
// page), one command at a time, each waiting for its own reply.
//
//   auto session = co_await cdp_connect(rt.blocking, "http://127.0.0.1:9222");
//   if (!session) co_return fail(session.error().message());
//   auto title = co_await cdp_eval(*session, "document.title");
//   co_await close(std::move(*session));
//
// Coroutines here run on the caller's executor; calls that block (the HTTP listing,
// host name lookups) go to the `blocking` executor the caller passes, the program's
// pool for blocking work. Failures are CdpErrors (error.h). Nothing reconnects or
// retries. A session serves one request at a time: callers sharing one serialise
// their calls. It may move between threads between and during calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/error.h"
#include "vorlix/cdp/websocket.h"
#include "vorlix/json/json.h"

namespace vorlix::cdp {

namespace asio = boost::asio;

// Time limits of the client. The defaults are the product's; tests shorten them.
struct Limits {
  std::chrono::milliseconds lookup{std::chrono::seconds(2)};  // the whole GET of <base>/json
  std::chrono::milliseconds reply{std::chrono::seconds(15)};  // from the written request to its reply
  SocketLimits socket;                                        // connect, handshake, send, close, sizes
  // A text frame that cannot be read even leniently may be the reply, so by default
  // it fails the call at once; a caller whose peers interleave other text passes it over.
  bool skip_unreadable_frames = false;
};

// One open DevTools connection. Move-only; dropping it closes the socket without a
// close frame, `close` sends one first.
class CdpSession {
 public:
  CdpSession(WebSocket ws, Limits limits);
  CdpSession(CdpSession&&) noexcept;
  CdpSession& operator=(CdpSession&&) noexcept;
  CdpSession(const CdpSession&) = delete;
  CdpSession& operator=(const CdpSession&) = delete;
  ~CdpSession();

  // The id the next request will carry: 1 on a fresh connection, then one more per
  // request, whether or not the request succeeded.
  std::uint64_t next_id() const { return next_id_.load(); }

 private:
  friend asio::awaitable<CdpResult<std::optional<json::Json>>> send_recv_unless_known(
      CdpSession&, std::string, json::Json, std::function<bool(std::string_view)>, Watch);
  friend asio::awaitable<void> close(CdpSession);
  friend asio::awaitable<void> drop(CdpSession);
  friend asio::awaitable<CdpStatus> send_only(CdpSession&, std::string, json::Json, std::optional<std::string>);
  friend asio::awaitable<CdpResult<json::Json>> next_event(CdpSession&, std::chrono::steady_clock::time_point);
  WebSocket ws_;
  std::atomic<std::uint64_t> next_id_{1};
  Limits limits_;
  std::string spare_;  // the last message's storage, handed back for the next one
};

// GET http://<host>/json, where host is "127.0.0.1:9222" or the like, never through a
// proxy and bounded by `limit`: the browser's targets as it lists them (the HTTP
// status is not examined). bad_port, lookup, not_json, not_a_list.
asio::awaitable<CdpResult<json::Json>> list_targets(asio::any_io_executor blocking, std::string host,
                                                    std::chrono::milliseconds limit);

// The WebSocket URL an endpoint leads to. A text naming "/devtools/page/" or
// "/devtools/browser/" is taken as it is; anything else is a DevTools HTTP base
// (http://127.0.0.1:P, 127.0.0.1:P, ws://127.0.0.1:P/json/version, "" for
// 127.0.0.1:9102) whose listing (`list_targets`, with the lookup limit) gives the
// first page target that is not a DevTools window, else the first page: no_page,
// no_ws_url.
asio::awaitable<CdpResult<std::string>> resolve_cdp_ws_url(asio::any_io_executor blocking, std::string endpoint,
                                                           Limits limits = {});

// Opens the connection to exactly `ws_url` (ws over TCP, wss over TLS): connect.
asio::awaitable<CdpResult<CdpSession>> open_session(asio::any_io_executor blocking, std::string ws_url,
                                                    Limits limits = {});

// Resolves the endpoint, then opens the connection.
asio::awaitable<CdpResult<CdpSession>> cdp_connect(asio::any_io_executor blocking, std::string endpoint,
                                                   Limits limits = {});

// Sends `method` with `params` and returns the reply's `result` (null when absent):
// send, timeout, remote, closed (the browser closed), dropped (the stream ended).
// After a time-out or an error reply the session stays usable.
asio::awaitable<CdpResult<json::Json>> send_recv(CdpSession& session, std::string method, json::Json params);

// send_recv for a caller that may have had this very reply before: a success reply in
// the browser's own shape, text starting {"id":<id>,"result":, is first shown to
// `known` exactly as received; when `known` answers true the reply is taken as the one
// the caller already holds and is not read at all (the result is then empty). Every
// other message, and a reply `known` does not recognise, is handled as send_recv does.
// With `known`, `watch` (may be empty) is shown the text messages' bytes as they arrive
// (WebSocket::next), so that a caller can digest a reply while it comes in rather than
// after; what `known` then sees is the same text.
asio::awaitable<CdpResult<std::optional<json::Json>>> send_recv_unless_known(
    CdpSession& session, std::string method, json::Json params, std::function<bool(std::string_view)> known,
    Watch watch = {});

// For a caller that listens to the browser (a request interception, say) rather than
// asks it: `send_only` writes a request, in the target session `session_id` when given
// (a flat session of a browser connection), and does not wait for its reply: send.
// `next_event` gives the next event the browser sends, {"method", "params", and
// "sessionId" when it comes from such a session}, passing over replies and messages
// that cannot be read; at `deadline`, or when the caller is cancelled, timeout: closed,
// dropped, too_large. One caller listens on a session; it makes no send_recv meanwhile.
asio::awaitable<CdpStatus> send_only(CdpSession& session, std::string method, json::Json params,
                                     std::optional<std::string> session_id = std::nullopt);
asio::awaitable<CdpResult<json::Json>> next_event(CdpSession& session, std::chrono::steady_clock::time_point deadline);

// Runtime.evaluate with awaitPromise, returnByValue and the browser's own limit of
// 10 s: the expression's value as JSON (null for undefined), or script when it threw.
asio::awaitable<CdpResult<json::Json>> cdp_eval(CdpSession& session, std::string expression);

// Sends a close frame (outcome ignored) and drops the connection without waiting
// for the browser's answer.
asio::awaitable<void> close(CdpSession session);

// Drops the connection without a close frame (safe while a request or a read is still
// under way, as dropping the session is) and returns once it is dropped.
asio::awaitable<void> drop(CdpSession session);

}  // namespace vorlix::cdp
