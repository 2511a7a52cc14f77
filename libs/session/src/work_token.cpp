/*
 * Picks the token that running work may send, from its arguments alone, without reading a file or
 * a clock.
 */
#include "vorlix/session/work_token.h"

#include "vorlix/jwt/claims.h"

namespace vorlix::session {

std::expected<std::string, TokenRefusal> work_token_at(std::string_view owner, std::string_view starting_token,
                                                       bool had_session, const std::optional<Session>& stored,
                                                       std::int64_t now_ms) {
  // Ownership is settled before freshness, so another user's expired session reports
  // user_switched. The starting token is not considered while a session is stored, even if it is
  // still fresh.
  if (stored) {
    if (owner.empty()) return std::unexpected(TokenRefusal::owner_unknown);
    if (owner != user_key_of(*stored)) return std::unexpected(TokenRefusal::user_switched);
    if (is_fresh_at(*stored, now_ms)) return stored->access_token;
    return std::unexpected(TokenRefusal::expired);
  }
  if (had_session) return std::unexpected(TokenRefusal::signed_out);
  if (jwt::fresh_at(starting_token, now_ms)) return std::string(starting_token);
  return std::unexpected(TokenRefusal::expired);
}

}  // namespace vorlix::session
