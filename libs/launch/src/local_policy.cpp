#include "local_policy.h"

#include "preflight_internal.h"
#include "vorlix/http/client.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/local_server.h"

namespace vorlix::launch::detail {

std::string fetch_effective_policy(const PolicyFetch& fetch) {
  http::Request request;
  request.method = "GET";
  request.url = std::string(without_trailing_slashes(fetch.api_base)) + "/url-policies/effective";
  request.bearer = fetch.api_token;
  request.timeout = fetch.timeout;
  request.proxy = http::Proxy::system;
  request.max_body = fetch.max_body;
  request.ca_file = fetch.ca_file;
  auto reply = http::send(request);
  if (!reply || !reply->ok()) return std::string(kFallbackPolicy);
  // A peer that repeats a key means its last value, as the cloud's own reader does.
  auto policy = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!policy) return std::string(kFallbackPolicy);
  return json::dump_sorted(*policy);
}

}  // namespace vorlix::launch::detail
