/*
 * Runs one blocking HTTP fetch off the caller's executor and hands back every system_error from
 * the wait as an ordinary transfer error.
 */
#include "http_exchange.h"

#include <boost/system/system_error.hpp>

#include "vorlix/runtime/blocking.h"

namespace vorlix::cdp::detail {

boost::asio::awaitable<Exchanged> exchange(boost::asio::any_io_executor blocking, http::Request request) {
  // Replaces whatever cap the request came with, so over_body_cap always refers to kMaxBody.
  request.max_body = http::BodyCap{kMaxBody};
  // Named, not a temporary of the co_await expression (see runtime::on_blocking).
  auto send = [request = std::move(request)] { return http::fetch(request); };
  try {
    co_return co_await runtime::on_blocking(std::move(blocking), std::move(send));
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(http::TransferError{http::TransferErrc::cancelled, false, e.code().message()});
  }
}

}  // namespace vorlix::cdp::detail
