#include "local_policy.h"

#include "vorlix/cloud_client/async.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/local_server.h"

namespace vorlix::launch::detail {
namespace {

// Built outside the coroutine: g++ 12 mishandles some temporaries that live across a
// suspension point.
cloud_client::Call policy_call(const PolicyFetch& fetch) {
  auto call = cloud_client::Call::get({"url-policies", "effective"})
                  .with_bearer(fetch.api_token)
                  .with_limit(fetch.timeout)
                  .with_max_body(fetch.max_body);
  call.proxy = cloud_client::ProxyRule::system;
  return call;
}

std::string policy_of(const cloud_client::CloudResult<cloud_client::Reply>& reply) {
  if (!reply) return std::string(kFallbackPolicy);
  // A peer that repeats a key means its last value, as the cloud's own reader does.
  auto policy = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!policy) return std::string(kFallbackPolicy);
  return json::dump_sorted(*policy);
}

}  // namespace

boost::asio::awaitable<std::string> fetch_effective_policy(PolicyFetch fetch) {
  auto call = policy_call(fetch);
  auto reply = co_await cloud_client::async_send(std::move(fetch.cloud), std::move(call));
  co_return policy_of(reply);
}

}  // namespace vorlix::launch::detail
