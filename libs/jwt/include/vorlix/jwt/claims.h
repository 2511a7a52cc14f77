#pragma once
// Reading the claims of a bearer token (a JWT) without checking its signature.
// These answer "whose token is this" and "does it say it is still fresh", never
// "is this token valid".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::jwt {

// Strict URL-safe base64 without padding: '=' anywhere, a character outside the
// alphabet, a length of 4n+1 or non-zero trailing bits give nothing.
std::optional<std::string> decode_base64url(std::string_view text);

// The token's payload (its second '.'-separated piece) parsed as JSON.
std::optional<json::Json> payload_of(std::string_view token);

// The owner key "<sub>:<organization_id>": sub must be a non-empty string;
// organization_id is its text when it is a string, else empty.
std::optional<std::string> owner_of(std::string_view token);

// The token's payload has an integer `exp` more than 30 s after `now_ms` (wall-clock
// milliseconds since the Unix epoch, compared in whole seconds). Any unreadable token,
// or an `exp` written as a fraction, is not fresh.
bool fresh_at(std::string_view token, std::int64_t now_ms);

}  // namespace vorlix::jwt
