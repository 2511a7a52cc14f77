#pragma once
// The `config` of `launch_browser_agent`. Only the profile id is used, but every field
// must be present with its type; array form needs all six.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::launch {

struct LaunchConfig {
  std::vector<std::string> fingerprint_args;  // fingerprintArgs
  std::vector<std::string> proxy_args;        // proxyArgs
  std::string user_agent;                     // userAgent
  std::uint16_t recommended_cdp_port = 0;     // recommendedCdpPort
  std::string profile_id;                     // profileId
  std::string account_id;                     // accountId

  static Result<LaunchConfig> from_json(const json::Json& value);
  bool operator==(const LaunchConfig&) const = default;
};

}  // namespace vorlix::launch
