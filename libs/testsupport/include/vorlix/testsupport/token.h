#pragma once
// A bearer token of the shape the cloud issues, unsigned ("alg":"none"): the app reads
// its claims (subject, organisation, expiry) and never checks a signature, so tests make
// their users' tokens with this.
//
//   auto token = testsupport::unsigned_token("u1");          // owner key "u1:org", an hour left

#include <chrono>
#include <string>
#include <string_view>

namespace vorlix::testsupport {

std::string unsigned_token(std::string_view sub, std::string_view organization = "org",
                           std::chrono::seconds lifetime = std::chrono::hours(1));

}  // namespace vorlix::testsupport
