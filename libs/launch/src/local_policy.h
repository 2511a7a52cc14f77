#pragma once
// The effective URL policy as the local server hands it to the extension.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"

namespace vorlix::launch::detail {

struct PolicyFetch {
  cloud_client::Endpoint cloud;
  std::string api_token;
  std::chrono::milliseconds timeout;
  std::size_t max_body;
};

// GET {base}/url-policies/effective with the launch's token, through the system's proxy
// settings. Gives the policy as compact JSON with sorted keys, or the empty policy when
// there is no answer, a status outside 2xx or a body that is not JSON. Asynchronous: no
// thread waits for the cloud, and cancelling the caller aborts the request.
boost::asio::awaitable<std::string> fetch_effective_policy(PolicyFetch fetch);

}  // namespace vorlix::launch::detail
