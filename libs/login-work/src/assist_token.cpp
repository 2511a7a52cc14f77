#include "vorlix/login_work/assist_token.h"

#include "vorlix/jwt/claims.h"

namespace vorlix::login_work {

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
  if (jwt::fresh_at(jwt, now_ms)) return std::string(jwt);
  return fail(kSessionExpired);
}

Result<std::string> assist_token(std::string_view jwt, bool had_session,
                                 const std::optional<session::Session>& session) {
  return assist_token_at(jwt, had_session, session, session::now_ms());
}

}  // namespace vorlix::login_work
