#pragma once
// The requests the gateway's provisioning makes of the cloud core API for the signed-in
// user: GET <core API root>/openclaw/..., the user's bearer token (only ever to the core's
// origin), and the organisation when one is set.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/cloud_client/call.h"

namespace vorlix::agent_runtime::detail {

// Adds the query key enterpriseId and the header X-Enterprise-Id, both with the id as
// given, when it is present and not blank.
void add_enterprise(cloud_client::Call& call, const std::optional<std::string>& enterprise_id);

// GET openclaw/<segments...> below the core's API root (sent on cloud_client::api_root of
// the core's endpoint) with the bearer token and the organisation.
cloud_client::Call core_get(std::initializer_list<std::string_view> below_openclaw, const std::string& jwt,
                            const std::optional<std::string>& enterprise_id, std::chrono::milliseconds limit,
                            std::size_t max_body);

// A token that is empty once white space is trimmed.
bool blank(std::string_view text);

}  // namespace vorlix::agent_runtime::detail
