#pragma once
// The one exchange every request form runs on: a request, a head handler and a body
// handler, and a failure that says what kind of failure it was. `send` and `stream`
// (client.h) and the asynchronous form (async_transfer.h) are shapes of it.

#include <expected>
#include <string>

#include "vorlix/http/client.h"

namespace vorlix::http {

enum class TransferErrc {
  setup,      // the exchange could not be built (handle, headers, body file)
  bad_url,    // the URL (or a redirect's) is malformed or its scheme is not allowed
  network,    // no connection, TLS refused, or the reply broke off
  timeout,    // Request::timeout passed
  stalled,    // Request::stall_timeout passed without a byte moving
  too_large,  // the body passed Request::max_body (announced or as it arrived)
  handler,    // a handler refused; `message` is its text unchanged
  cancelled,  // the asynchronous form was cancelled by its caller
};

struct TransferError {
  TransferErrc kind;
  bool head_seen = false;  // the final reply's head had been handed over
  std::string message;     // the client's own text (secrets masked), or the handler's
};

using TransferResult = std::expected<ReplyHead, TransferError>;

// One blocking exchange: handlers run on the calling thread. The result is the final
// reply's head once the whole body was handed over.
TransferResult transfer(const Request& request, const StreamHandlers& handlers, const StreamOptions& options = {});

// `send` with the failure's kind: the whole reply, whatever its status.
std::expected<Response, TransferError> fetch(const Request& request);

}  // namespace vorlix::http
