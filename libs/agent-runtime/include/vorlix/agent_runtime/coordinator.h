#pragma once
// Whose gateway is running: the identity checks the coordinator decides with.

#include <string_view>

namespace vorlix::agent_runtime {

// A key with text on both sides of its first colon ("u1:e1", "a::"); "u1:", ":e1" and
// a lone ":" are not confident enough to turn away a gateway bound to another key.
bool is_confident_identity(std::string_view user_key);

// True when the runtime directory names a bound user key equal to `user_key` byte for
// byte.
bool bound_matches(std::string_view user_key);

}  // namespace vorlix::agent_runtime
