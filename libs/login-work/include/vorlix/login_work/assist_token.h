#pragma once
// Which bearer token login work may send now. While a session is stored it is the
// session's own token, and only while the session belongs to the token the work was
// started with and is fresh; once the user signs out, nothing. Without any session
// (never signed in on this machine) the starting token itself, while it is fresh.
// A refusal is one of the pause texts below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"
#include "vorlix/session/session.h"

namespace vorlix::login_work {

inline constexpr char kOwnerUnknown[] = "登录身份无法确认，请重新登录客户端";
inline constexpr char kUserSwitched[] = "登录身份已切换，辅助登录已暂停";
inline constexpr char kSessionExpired[] = "登录已过期，辅助登录已暂停";
inline constexpr char kSignedOut[] = "客户端已退出登录，辅助登录已暂停";

// `had_session`: whether a session was stored when the work started.
Result<std::string> assist_token(std::string_view jwt, bool had_session,
                                 const std::optional<session::Session>& session);
// The same at a given wall-clock time (ms since the Unix epoch).
Result<std::string> assist_token_at(std::string_view jwt, bool had_session,
                                    const std::optional<session::Session>& session, std::int64_t now_ms);

}  // namespace vorlix::login_work
