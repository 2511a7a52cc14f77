#pragma once
// The library's HTTP requests (library-internal).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/http/client.h"

namespace vorlix::cdp::detail {

// One exchange on the `blocking` executor; the awaiting coroutine resumes on its own
// executor. The request carries its own time limit. A cancelled wait fails with the
// cancellation's text.
boost::asio::awaitable<Result<http::Response>> exchange(boost::asio::any_io_executor blocking, http::Request request);

}  // namespace vorlix::cdp::detail
