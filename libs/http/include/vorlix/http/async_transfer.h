#pragma once
// The exchange of transfer.h without a thread of its own: libcurl's multi interface,
// its sockets and timer waited on by Asio on the caller's executor. The caller's
// coroutine is free while the reply is on its way; no blocking-pool thread is held.
//
// Cancelling the awaiting operation (a deadline with `||`, a cancelled task) aborts the
// transfer at once: its connection is closed and the result is TransferErrc::cancelled.
// The handlers run on a strand of the caller's executor, one at a time, and never after
// the result is delivered.

#include <boost/asio/awaitable.hpp>

#include "vorlix/http/transfer.h"

namespace vorlix::http {

boost::asio::awaitable<TransferResult> async_transfer(Request request, StreamHandlers handlers,
                                                      StreamOptions options = {});

}  // namespace vorlix::http
