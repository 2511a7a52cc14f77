#pragma once
// The DevTools client: one WebSocket connection to one target (the browser or a
// page), one command at a time, each waiting for its own reply.
//
//   auto session = co_await cdp_connect("http://127.0.0.1:9222");
//   if (!session) co_return std::unexpected(session.error());
//   auto title = co_await cdp_eval(*session, "document.title");
//   co_await close(std::move(*session));
//
// Every failure is one text for the user that begins with "CDP" (or "JS 执行异常: "
// for a script that threw); callers pass it on unchanged. Nothing reconnects or retries.
// A session serves one request at a time: callers sharing one serialise their calls.
// It may move between threads between and during calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/websocket.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::cdp {

namespace asio = boost::asio;

// Time limits of the client. The defaults are the product's; tests shorten them.
struct Limits {
  std::chrono::milliseconds lookup{std::chrono::seconds(2)};  // the whole GET of <base>/json
  std::chrono::milliseconds reply{std::chrono::seconds(15)};  // from the written request to its reply
  SocketLimits socket;                                        // connect, handshake, send, close, sizes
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
  friend asio::awaitable<Result<json::Json>> send_recv(CdpSession&, std::string, json::Json);
  friend asio::awaitable<void> close(CdpSession);
  WebSocket ws_;
  std::atomic<std::uint64_t> next_id_{1};
  Limits limits_;
};

// The WebSocket URL an endpoint leads to. A text naming "/devtools/page/" or
// "/devtools/browser/" is taken as it is; anything else is a DevTools HTTP base
// (http://127.0.0.1:P, 127.0.0.1:P, ws://127.0.0.1:P/json/version, "" for
// 127.0.0.1:9102) whose /json listing gives the first page target. The lookup never
// goes through a proxy.
asio::awaitable<Result<std::string>> resolve_cdp_ws_url(std::string endpoint, Limits limits = {});

// Resolves the endpoint and opens the connection (ws over TCP, wss over TLS).
// Fails with "CDP WebSocket 连接失败 [<url>]: <reason>" or a lookup text.
asio::awaitable<Result<CdpSession>> cdp_connect(std::string endpoint, Limits limits = {});

// Sends `method` with `params` and returns the reply's `result` (null when absent).
// Texts: "CDP 发送失败 [m]: ...", "CDP 超时（15s）[m]", "CDP 错误 [m]: <error json>",
// "CDP 连接已关闭" (the browser closed), "CDP 连接意外断开" (the stream ended).
// After a time-out or an error reply the session stays usable.
asio::awaitable<Result<json::Json>> send_recv(CdpSession& session, std::string method, json::Json params);

// Runtime.evaluate with awaitPromise and returnByValue: the expression's value as
// JSON (null for undefined), or "JS 执行异常: <exceptionDetails json>" when it threw.
asio::awaitable<Result<json::Json>> cdp_eval(CdpSession& session, std::string expression);

// Sends a close frame (outcome ignored) and drops the connection without waiting
// for the browser's answer.
asio::awaitable<void> close(CdpSession session);

}  // namespace vorlix::cdp
