/*
 * Checks a user key: whether text stands on both sides of its first colon, and whether it equals
 * the recorded owner.
 */
#include "vorlix/agent_runtime/coordinator.h"

#include "vorlix/agent_runtime/singleton.h"

namespace vorlix::agent_runtime {

bool is_confident_identity(std::string_view user_key) {
  const auto colon = user_key.find(':');
  return colon != std::string_view::npos && colon != 0 && colon + 1 != user_key.size();
}

bool bound_matches(std::string_view user_key) {
  auto bound = read_bound_user_key();
  return bound && *bound == user_key;
}

}  // namespace vorlix::agent_runtime
