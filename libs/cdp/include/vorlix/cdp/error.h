#pragma once
// What went wrong in a DevTools exchange: the kind a caller decides on, and the detail
// in the lower layer's or the peer's own words. `message()` is the product's sentence
// for the error, for callers that pass it on; a feature with sentences of its own
// writes them from the kind instead.
//
//   auto reply = co_await send_recv(session, "Runtime.evaluate", params);
//   if (!reply && reply.error().kind == CdpErrc::timeout) co_return fail("CDP evaluate 超时（10s）");
//   if (!reply) co_return fail(reply.error().message());

#include <expected>
#include <string>

namespace vorlix::cdp {

enum class CdpErrc {
  // The /json listing of a DevTools HTTP base.
  bad_port,    // the base names a port that is not 0..65535; detail: the host and port as given
  lookup,      // the request failed; detail: the HTTP client's text
  client_setup,  // the HTTP client could not set the request up; detail: its text
  not_json,    // the listing is no JSON; detail: the parser's text
  not_a_list,  // the listing is JSON but no list
  listing_too_large,  // the listing's body passed its cap; detail: the cap ("8 MiB")
  no_page,     // the listing has no page target; detail: how many targets it has
  no_ws_url,   // the chosen target has no webSocketDebuggerUrl text
  foreign_ws_url,  // the chosen target's URL is not ws://<the listing's host:port>/devtools/page/<id>; detail: the URL

  // One connection and its requests.
  connect,  // the WebSocket did not open; url, and detail: the socket layer's reason
  send,     // the request was not written; detail: the socket layer's reason
  timeout,  // no reply within the reply limit; detail: that limit ("15s", "500ms")
  closed,   // the peer sent a close frame
  dropped,  // the connection ended without one
  remote,   // the browser answered with an error; detail: that error as compact JSON, keys sorted
  script,   // the evaluated expression threw; detail: its exceptionDetails as compact JSON, keys sorted
  bad_reply,  // a message from the browser is no JSON even read leniently; detail: the reader's text
  too_large,  // an incoming message or frame passed its cap; detail: that cap ("64 MiB")

  // The checks of a running browser (instance.h).
  browser_not_ready,      // /json/version failed or answered 400 or more; detail: why
  browser_reply_invalid,  // /json/version is no JSON
  browser_reply_too_large,  // the /json/version body passed its cap; detail: the cap ("8 MiB")
  browser_id_missing,     // /json/version names no webSocketDebuggerUrl text
  browser_id_invalid,     // the browser endpoint is not ws://<same host:port>/devtools/browser/<id>, nothing after it
  base_invalid,           // the HTTP base itself is no URL
  browser_replaced,       // the port now reports another browser endpoint
  process_unknown,        // SystemInfo.getProcessInfo gave no process list
  process_foreign,        // the list's single browser process is not the expected one
  page_not_ready,         // Target.getTargets lists no page with a text id
  page_id_invalid,        // the first page's id is not letters, digits and '-'
  uuid_invalid,           // the browser endpoint does not end in a UUID
};

struct CdpError {
  CdpErrc kind;
  std::string method;  // the request's DevTools method (send, timeout, remote)
  std::string detail;
  std::string url;  // the WebSocket URL (connect)

  // "CDP 超时（15s）[Runtime.evaluate]", "CDP 连接已关闭", "JS 执行异常: {...}",
  // "CDP 响应无法解析 [Runtime.evaluate]: ...", "CDP 消息超过大小上限（64 MiB）[Runtime.evaluate]",
  // "浏览器实例已更换，请重新启动该账号浏览器", ...
  std::string message() const;
};

// Whether the error says that the browser at the port is no longer the one the caller
// holds (another browser answers there, or its process cannot be proven or is another):
// no retry brings the caller's browser back.
bool names_another_browser(CdpErrc kind);

template <class T>
using CdpResult = std::expected<T, CdpError>;
using CdpStatus = std::expected<void, CdpError>;

}  // namespace vorlix::cdp
