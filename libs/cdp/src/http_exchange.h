#pragma once
// The library's HTTP requests (library-internal).

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/error.h"
#include "vorlix/error/error.h"
#include "vorlix/http/client.h"
#include "vorlix/http/transfer.h"

namespace vorlix::cdp::detail {

// The browser's listings and version replies are a few KiB; a body past this cap is
// refused as it is announced or arrives, not taken in whole.
inline constexpr std::size_t kMaxBody = std::size_t{8} << 20;

using Exchanged = std::expected<http::Response, http::TransferError>;

// One exchange on the `blocking` executor; the awaiting coroutine resumes on its own
// executor. The request carries its own time limit; the body cap is kMaxBody. A
// cancelled wait fails with the cancellation's text.
boost::asio::awaitable<Exchanged> exchange(boost::asio::any_io_executor blocking, http::Request request);

// The exchange failed because the body passed kMaxBody.
inline bool over_body_cap(const http::TransferError& error) { return error.kind == http::TransferErrc::too_large; }

// The browser endpoint a /json/version exchange names, if it belongs to `http_base`:
// ws://<same host>:<same port>/devtools/browser/<id>, returned exactly as received.
CdpResult<std::string> browser_endpoint_of(const Exchanged& response, const std::string& http_base);

}  // namespace vorlix::cdp::detail
