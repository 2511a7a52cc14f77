#pragma once
// Cloud calls. Every form refuses a reply body over the call's cap while it arrives,
// ends the call at its time limit, sends the bearer token only to the endpoint's own
// origin, and fails with a CloudError.
//
// - send: blocking, the whole reply (2xx) kept; for callers already on the blocking pool.
// - async_send (async.h): the same without holding a thread while the reply is on its way.
// - stream: blocking, the body handed over piece by piece (downloads, large replies).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/cloud_client/call.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/cloud_client/error.h"
#include "vorlix/error/error.h"
#include "vorlix/http/client.h"
#include "vorlix/json/json.h"

namespace vorlix::cloud_client {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  // The body as a JSON value; bad_reply when it is none.
  CloudResult<json::Json> json() const;
  // The body as a JSON object; bad_reply when it is anything else.
  CloudResult<json::Json> json_object() const;
};

// A 2xx reply, or the error its status, the transport or the cap stands for. An error
// reply's body is read up to the call's cap (at most 64 KiB) into `detail`; one that
// breaks off leaves the status error with an empty `detail`.
CloudResult<Reply> send(const Endpoint& endpoint, const Call& call);

// The head of the final reply, whatever its status, and the handlers of a streamed
// call: on_head once before any body byte, on_body for each piece in order; an error
// from either ends the call with exactly that error.
using Head = http::ReplyHead;
using StreamHandlers = http::StreamHandlers;

struct StreamFailure {
  CloudError error;              // what ended the call (not used when `refused` is set)
  bool head_seen = false;        // on_head had run
  std::optional<Error> refused;  // a handler's own error, unchanged
};

// One streamed call; the result is the final head once the whole body was handed over.
// The status is not judged: the caller's on_head sees every final reply. Set the call's
// `max_body` to the largest download it may take: the cap is counted after on_body has
// seen each piece, so a handler's own lower limit speaks first.
std::expected<Head, StreamFailure> stream(const Endpoint& endpoint, const Call& call, const StreamHandlers& handlers);

}  // namespace vorlix::cloud_client
