#pragma once
// Outgoing HTTP(S) requests over libcurl, one blocking exchange per call.
// Proxies are off unless a request asks for the system's settings. A bearer token
// goes only into the Authorization header and is never logged or put into errors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/time_limit.h"

namespace vorlix::http {

// The most a reply body may hold, in bytes. Every request names its cap: there is no
// default, and a caller that counts the body itself names the largest size it allows.
struct BodyCap {
  std::size_t bytes;
  constexpr explicit BodyCap(std::size_t value) : bytes(value) {}
  bool operator==(const BodyCap&) const = default;
};

enum class Proxy {
  off,     // every proxy disabled, environment included
  system,  // the proxy settings of the user's environment
};

struct Request {
  std::string method = "GET";  // sent as given (an extension method stays as written)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<std::string> bearer;                  // "Authorization: Bearer <token>"
  // The whole exchange, connecting to the body's last byte. No default: a request
  // without a limit does not compile, and one that waits for its peer's own end (a
  // stream the person keeps open) says so with `runtime::TimeLimit::none()`.
  runtime::TimeLimit timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;  // within `timeout`
  // Ends the exchange once no byte has moved either way for this long, counted from its
  // start: connecting, sending the body, waiting for the reply and reading it. A transfer
  // that keeps moving is never ended by it, however long it takes. The asynchronous
  // form counts only the time in which the peer could have moved something: time its
  // executor spent elsewhere while the peer was ready is not the peer's.
  std::optional<std::chrono::milliseconds> stall_timeout;
  Proxy proxy = Proxy::off;
  // A reply body longer than this (announced or as it arrives) ends the exchange at once;
  // `send` says "Response body larger than the limit of <n> bytes". No default: a
  // request without a cap does not compile.
  BodyCap max_body;
  // Trust these PEM certificates instead of the system's store (tests' own servers).
  std::optional<std::string> ca_file;
  // The request body read from this file as it is sent (large uploads); `body` must be
  // empty.
  std::optional<std::string> body_file;

  // A request carrying `body` as JSON (Content-Type: application/json).
  static Request json(std::string method, std::string url, const json::Json& body, BodyCap max_body,
                      runtime::TimeLimit timeout);
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool ok() const { return status >= 200 && status < 300; }
};

// How the failure for a body over `Request::max_body` begins.
inline constexpr std::string_view kBodyTooLarge = "Response body larger than the limit";

// Transport failures (no connection, time-out, TLS) give the client's own error text,
// e.g. "Couldn't connect to server: Failed to connect to 127.0.0.1 port 1: Connection refused".
Result<Response> send(const Request& request);

// Streaming exchanges, for bodies too large to hold: the body goes to the caller piece
// by piece as it arrives.

struct ReplyHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;               // as the reply declares it
  // Where a redirect reply points, resolved against the request's URL (3xx with Location).
  std::optional<std::string> redirect_url;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool ok() const { return status >= 200 && status < 300; }
};

struct StreamHandlers {
  // Once, when the final reply's head is in (also for a reply without a body), before
  // any body byte. An error ends the exchange with exactly that error.
  std::function<Status(const ReplyHead& head)> on_head;
  // Each piece of the body, in order. An error ends the exchange with exactly that error.
  std::function<Status(std::string_view piece)> on_body;
};

struct StreamOptions {
  // libcurl protocol lists ("https", "http,https") for the URL and for redirect targets.
  std::string protocols = "http,https";
  std::string redirect_protocols = "https";
  long max_redirects = 0;  // 0: a redirect reply is the final reply
  std::size_t buffer_size = 512 * 1024;  // largest piece handed to on_body
};

struct StreamError {
  enum class Stage {
    setup,    // the client could not be built
    connect,  // no reply head arrived (refused, TLS, stalled before the head)
    body,     // the head was taken, then the body broke off or stalled
    handler,  // a handler refused; `message` is its text unchanged
  };
  Stage stage;
  std::string message;
};

// One exchange; the result is the final reply's head once the whole body was handed over.
// Transport texts are the client's own; a stall (Request::stall_timeout) reads
// "Transfer stalled: no data received for 60000 ms".
std::expected<ReplyHead, StreamError> stream(const Request& request, const StreamHandlers& handlers,
                                             const StreamOptions& options = {});

// "401 Unauthorized", "404 Not Found", "599 <unknown status code>": the status
// number and its standard reason phrase.
std::string status_text(int status);

}  // namespace vorlix::http
