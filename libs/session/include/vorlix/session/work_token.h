#pragma once
// Which bearer token work started under a user's token (a browser's claim, a login
// assist) may send now. While a session is stored it is the session's own token, and
// only while the session belongs to the work's owner and is fresh; once the user signs
// out, nothing. Without any session (never signed in on this machine) the starting token
// itself, while it is fresh. Each caller words a refusal for its own work.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/session/session.h"

namespace vorlix::session {

enum class TokenRefusal {
  owner_unknown,  // a session is stored, and the work's owner is not known
  user_switched,  // the stored session is another user's
  expired,        // the session, or without one the starting token, is not fresh
  signed_out,     // a session was stored when the work started; none is now
};

// A refusal, with the sentence the refusing work shows for it.
struct TokenRefused {
  TokenRefusal kind = TokenRefusal::expired;
  std::string message;
};

// `owner`: the owner key of the starting token (jwt::owner_of), empty when it names
// none. `had_session`: whether a session was stored when the work started. `now_ms`:
// wall-clock milliseconds since the Unix epoch.
std::expected<std::string, TokenRefusal> work_token_at(std::string_view owner, std::string_view starting_token,
                                                       bool had_session, const std::optional<Session>& stored,
                                                       std::int64_t now_ms);

}  // namespace vorlix::session
