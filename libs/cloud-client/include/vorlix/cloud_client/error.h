#pragma once
// What went wrong with a cloud call, as a kind the caller decides on. The cloud's own
// JSON `code` and the HTTP status travel with it; the product's sentence is written by
// the feature that made the call, from the kind, never from `detail`.

#include <expected>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::cloud_client {

enum class CloudErrc {
  network,          // no reply: no connection, TLS refused, the reply broke off
  timeout,          // the call's time limit passed
  cancelled,        // the caller cancelled the asynchronous form
  throttled,        // 429
  server,           // 5xx
  unauthorized,     // 401
  rejected,         // any other status outside 2xx (4xx, a redirect not followed, 1xx)
  bad_reply,        // a 2xx the caller cannot read (not JSON, not the expected shape)
  too_large,        // the reply body passed the call's cap
  invalid_request,  // the call cannot be made: a base or URL that is no http(s) URL, an unreadable body file
};

struct CloudError {
  CloudErrc kind = CloudErrc::network;
  int status = 0;      // the HTTP status when a reply head arrived
  std::string code;    // the cloud's JSON `code` of an error reply, when it gave one
  std::string detail;  // the client's own text, or the error reply's body as far as it was read
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

// Whether the same call may succeed when made again later: the cloud could not be
// reached, took too long, asked to slow down or failed on its side.
bool retryable(const CloudError& error);

// The error an HTTP status outside 2xx stands for; `body` is the reply's body (its JSON
// `code`, when it is an object with a string `code`, is taken as the cloud's code).
CloudError status_error(int status, std::string body);

// A short English description for logs and diagnostics ("HTTP 503 Service Unavailable",
// "timeout: Operation timed out after 300 milliseconds ..."). Not a product text.
std::string describe(const CloudError& error);

// "401 Unauthorized", "599 <unknown status code>": the status and its reason phrase.
std::string status_text(int status);

// "network", "timeout", ...: the kind's name.
std::string_view kind_name(CloudErrc kind);

// The kind a `vorlix::Error` made of this failure carries: a cloud not reached or failing is
// `unavailable`, 401 and 403 `denied`, 404 and 410 `not_found`, 429 `busy` …
Errc error_kind(const CloudError& error);

}  // namespace vorlix::cloud_client
