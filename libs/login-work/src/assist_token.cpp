#include "vorlix/login_work/assist_token.h"

#include <limits>

#include "vorlix/jwt/claims.h"

namespace vorlix::login_work {

bool fresh_original_token_at(std::string_view jwt, std::int64_t now_ms) {
  auto payload = jwt::payload_of(jwt);
  if (!payload || !payload->is_object()) return false;
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number_integer()) return false;
  if (exp->is_number_unsigned() &&
      exp->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;  // no signed 64-bit expiry: not a time this side can compare
  }
  const std::int64_t now_s = now_ms < 0 ? 0 : now_ms / 1000;
  return exp->get<std::int64_t>() > now_s + 30;
}

Result<std::string> assist_token_at(std::string_view jwt, bool had_session,
                                    const std::optional<session::Session>& session, std::int64_t now_ms) {
  if (session) {
    auto owner = jwt::owner_of(jwt);
    if (!owner) return fail(kOwnerUnknown);
    if (*owner != session::user_key_of(*session)) return fail(kUserSwitched);
    if (session::is_fresh_at(*session, now_ms)) return session->access_token;
    return fail(kSessionExpired);
  }
  if (had_session) return fail(kSignedOut);
  if (fresh_original_token_at(jwt, now_ms)) return std::string(jwt);
  return fail(kSessionExpired);
}

Result<std::string> assist_token(std::string_view jwt, bool had_session,
                                 const std::optional<session::Session>& session) {
  return assist_token_at(jwt, had_session, session, session::now_ms());
}

}  // namespace vorlix::login_work
