#include "vorlix/cloud_client/async.h"

#include "hops.h"
#include "vorlix/http/async_transfer.h"

namespace vorlix::cloud_client {

boost::asio::awaitable<CloudResult<Reply>> async_send(Endpoint endpoint, Call call) {
  detail::Hops hops(endpoint, call);
  detail::Buffered buffered(hops);
  for (;;) {
    auto request = hops.request();
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto transfer = http::async_transfer(std::move(*request), buffered.handlers(), hops.options());
    auto result = co_await std::move(transfer);
    if (auto outcome = buffered.outcome(std::move(result))) co_return std::move(*outcome);
  }
}

}  // namespace vorlix::cloud_client
