#pragma once
// The cloud's API root. Bases are given both with it ("https://api.vorlix.com/api/v1")
// and without it ("http://localhost:4100"); this is the one rule that tells them apart.

#include <string>
#include <string_view>

#include "vorlix/cloud_client/endpoint.h"

namespace vorlix::cloud_client {

inline constexpr std::string_view kApiRootPath = "/api/v1";

// `base` without trailing "/", then "/api/v1" appended unless it already ends in it.
std::string api_root_of(std::string_view base);

// The endpoint at the API root of `endpoint`'s base, with the same trust, proxy rule and
// limit: calls made on it name paths below "/api/v1".
Endpoint api_root(const Endpoint& endpoint);

}  // namespace vorlix::cloud_client
