#include "vorlix/cloud_client/async.h"

#include "hops.h"

#include <optional>
#include <string>
#include <utility>
#include "vorlix/http/async_transfer.h"

namespace vorlix::cloud_client {

boost::asio::awaitable<CloudResult<Reply>> async_send(Endpoint endpoint, Call call) {
  // A call that follows no redirect sends its body once: the request takes it over
  // rather than a copy (a large upload or a whole message would be held twice).
  std::optional<std::string> body;
  if (call.max_redirects == 0) body = std::exchange(call.body, std::nullopt);
  detail::Hops hops(endpoint, call);
  detail::Buffered buffered(hops);
  for (;;) {
    auto request = hops.request();
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (body) request->body = std::exchange(body, std::nullopt);
    auto transfer = http::async_transfer(std::move(*request), buffered.handlers(), hops.options());
    auto result = co_await std::move(transfer);
    if (auto outcome = buffered.outcome(std::move(result))) co_return std::move(*outcome);
  }
}

}  // namespace vorlix::cloud_client
