#pragma once
// Outgoing HTTP(S) requests over libcurl, one blocking exchange per call.
// Proxies are off unless a request asks for the system's settings. A bearer token
// goes only into the Authorization header and is never logged or put into errors.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::http {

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
  std::optional<std::chrono::milliseconds> timeout;   // whole exchange; none: no limit
  std::optional<std::chrono::milliseconds> connect_timeout;
  Proxy proxy = Proxy::off;

  // A request carrying `body` as JSON (Content-Type: application/json).
  static Request json(std::string method, std::string url, const json::Json& body);
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  bool ok() const { return status >= 200 && status < 300; }
};

// Transport failures (no connection, time-out, TLS) give the client's own error text,
// e.g. "Couldn't connect to server: Failed to connect to 127.0.0.1 port 1: Connection refused".
Result<Response> send(const Request& request);

// "401 Unauthorized", "404 Not Found", "599 <unknown status code>": the status
// number and its standard reason phrase.
std::string status_text(int status);

}  // namespace vorlix::http
