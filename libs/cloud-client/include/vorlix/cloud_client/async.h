#pragma once
// The asynchronous form of `send`: libcurl's multi interface waited on by Asio on the
// caller's executor, so no blocking-pool thread is held while the reply is on its way.
// Cancelling the awaiting operation (a deadline with `||`, a cancelled task) aborts the
// transfer at once and closes its connection; the result is then CloudErrc::cancelled.
//
// Build the call before the co_await: g++ 12 refuses a braced list inside a co_await
// expression and copies other temporaries there bitwise.
//
//   auto call = Call::get({"browser-sessions", id}).with_bearer(token);
//   auto reply = co_await cloud_client::async_send(endpoint, std::move(call));

#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/client.h"

namespace vorlix::cloud_client {

boost::asio::awaitable<CloudResult<Reply>> async_send(Endpoint endpoint, Call call);

}  // namespace vorlix::cloud_client
