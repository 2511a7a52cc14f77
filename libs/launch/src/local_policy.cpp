#include "local_policy.h"

#include "vorlix/cloud_client/async.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/local_server.h"

namespace vorlix::launch::detail {

boost::asio::awaitable<std::string> fetch_effective_policy(PolicyFetch fetch) {
  auto request = cloud_client::Call::get({"url-policies", "effective"})
                     .with_bearer(std::move(fetch.api_token))
                     .with_limit(fetch.timeout)
                     .with_max_body(fetch.max_body);
  request.proxy = cloud_client::ProxyRule::system;
  auto reply = co_await cloud_client::async_send(std::move(fetch.cloud), std::move(request));
  if (!reply) co_return std::string(kFallbackPolicy);
  // A peer that repeats a key means its last value, as the cloud's own reader does.
  auto policy = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!policy) co_return std::string(kFallbackPolicy);
  co_return json::dump_sorted(*policy);
}

}  // namespace vorlix::launch::detail
