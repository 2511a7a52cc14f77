#include "vorlix/launch/launch_config.h"

#include <array>

#include "vorlix/json/record.h"

namespace vorlix::launch {
namespace {

using json::read_member;
using C = LaunchConfig;
constexpr std::array<json::FieldSpec<C>, 6> kConfigFields = {{
    {"fingerprintArgs", read_member<&C::fingerprint_args, C>, true, true},
    {"proxyArgs", read_member<&C::proxy_args, C>, true, true},
    {"userAgent", read_member<&C::user_agent, C>, true, true},
    {"recommendedCdpPort", read_member<&C::recommended_cdp_port, C>, true, true},
    {"profileId", read_member<&C::profile_id, C>, true, true},
    {"accountId", read_member<&C::account_id, C>, true, true},
}};

}  // namespace

Result<LaunchConfig> LaunchConfig::from_json(const json::Json& value) {
  return json::read_record(value, "LaunchConfig", kConfigFields, json::MemberOrder::by_key);
}

}  // namespace vorlix::launch
