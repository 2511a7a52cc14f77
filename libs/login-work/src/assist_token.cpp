/*
 * Picks the token that login work sends, or one of four fixed texts saying why there is none. The
 * choice belongs to session::work_token_at, and this code turns its refusal into text.
 * assist_token feeds in the present time, so a fixed time can be used through assist_token_at.
 */
#include "vorlix/login_work/assist_token.h"

#include "vorlix/jwt/claims.h"
#include "vorlix/session/work_token.h"

namespace vorlix::login_work {

Result<std::string> assist_token_at(std::string_view jwt, bool had_session,
                                    const std::optional<session::Session>& session, std::int64_t now_ms) {
  // A token whose owner can't be read gives an empty owner and goes on to the rule.
  const auto owner = jwt::owner_of(jwt).value_or(std::string());
  auto token = session::work_token_at(owner, jwt, had_session, session, now_ms);
  if (token) return std::move(*token);
  switch (token.error()) {
    case session::TokenRefusal::owner_unknown: return fail(kOwnerUnknown);
    case session::TokenRefusal::user_switched: return fail(kUserSwitched);
    case session::TokenRefusal::signed_out: return fail(kSignedOut);
    case session::TokenRefusal::expired: break;
  }
  return fail(kSessionExpired);
}

Result<std::string> assist_token(std::string_view jwt, bool had_session,
                                 const std::optional<session::Session>& session) {
  return assist_token_at(jwt, had_session, session, session::now_ms());
}

}  // namespace vorlix::login_work
