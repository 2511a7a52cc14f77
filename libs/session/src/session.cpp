/*
 * Defines how a session record is identified, judged fresh, and turned into file text and back.
 * The other session code relies on the same few rules here: the derived user key decides whether
 * two records belong to one user, and freshness decides whether a token may still be used. Times
 * are wall-clock milliseconds since the Unix epoch.
 */
#include "vorlix/session/session.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "vorlix/json/fields.h"
#include "vorlix/paths/paths.h"

namespace vorlix::session {

// The stored text is used for io and refresh errors; the other two kinds have fixed sentences. The
// return after the switch covers a value outside the enumerators.
std::string SessionError::message() const {
  switch (kind_) {
    case Kind::io:
      return "session io: " + text_;
    case Kind::no_session:
      return "无本地会话凭证(请先在桌面端登录)";
    case Kind::busy:
      return "凭证续期中,稍后重试";
    case Kind::refresh:
      return "续期失败: " + text_;
  }
  return text_;
}

// The environment is read on each call, so a changed variable takes effect at once, as the tests
// rely on.
fs::path runtime_dir() {
  // An empty value would put the files in whatever the current directory happens to
  // be; treat it as unset instead.
  if (const char* dir = std::getenv(kRuntimeDirEnv); dir && *dir) return fs::path(dir);
  const auto home = paths::home_dir();
  const fs::path base = home ? *home : fs::path();
  return base / ".vorlix" / "runtime";
}

// Empty strings count as absent. A user key "u1" gives "u1"; with no user key, org "o1" gives
// ":o1", where the colon marks a key made from the org alone; with neither, all such records share
// one fixed key.
std::string user_key_of(const Session& session) {
  if (session.user_key && !session.user_key->empty()) return *session.user_key;
  if (session.org_id && !session.org_id->empty()) return ":" + *session.org_id;
  return "__legacy__";
}

// Asks for more than 30 seconds of remaining life, so a token does not run out while a request is
// under way. An expiry of now + 30000 is not fresh; now + 30001 is. The first comparison must come
// first, as it makes the unsigned difference a true positive distance.
bool is_fresh_at(const Session& session, std::int64_t now) {
  // Compared without overflow: an expiry far in the past must not wrap into the future.
  return session.expires_at > now && static_cast<std::uint64_t>(session.expires_at) - static_cast<std::uint64_t>(now) >
                                         30000u;
}

bool is_fresh(const Session& session) { return is_fresh_at(session, now_ms()); }

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as 0 rather than as a negative time.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Absent optional values are left out rather than written as null. The keys must stay in step with
// the ones parse_file_text reads, or stored sessions stop loading.
std::string to_file_text(const Session& s) {
  json::Json out = json::Json::object();
  out["version"] = s.version;
  out["accessToken"] = s.access_token;
  out["refreshToken"] = s.refresh_token;
  if (s.id_token) out["idToken"] = *s.id_token;
  out["expiresAt"] = s.expires_at;
  if (s.org_id) out["orgId"] = *s.org_id;
  if (s.user_key) out["userKey"] = *s.user_key;
  out["scopes"] = json::Json::array();
  for (const auto& scope : s.scopes) out["scopes"].push_back(scope);
  out["updatedAt"] = s.updated_at;
  out["updatedBy"] = s.updated_by;
  return json::dump_pretty(out);
}

namespace {

constexpr std::string_view kFieldNames[] = {"version",   "accessToken", "refreshToken", "idToken",   "expiresAt",
                                            "orgId",     "userKey",     "scopes",       "updatedAt", "updatedBy"};

// Unwraps a field reader's result into `out`, or returns its error from the caller.
#define VORLIX_READ(out, expr)                         \
  do {                                                 \
    auto value_ = (expr);                              \
    if (!value_) return std::unexpected(value_.error()); \
    out = std::move(*value_);                          \
  } while (0)

}  // namespace

// Stops at the first missing or mistyped field and returns that error, so a partly filled session
// never reaches the caller.
Result<Session> parse_file_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto fields = json::Fields::of(*value, {.struct_name = "Session", .names = kFieldNames});
  if (!fields) return std::unexpected(fields.error());
  Session s;
  VORLIX_READ(s.version, fields->u32("version"));
  VORLIX_READ(s.access_token, fields->string("accessToken"));
  VORLIX_READ(s.refresh_token, fields->string("refreshToken"));
  VORLIX_READ(s.id_token, fields->opt_string("idToken"));
  VORLIX_READ(s.expires_at, fields->i64("expiresAt"));
  VORLIX_READ(s.org_id, fields->opt_string("orgId"));
  VORLIX_READ(s.user_key, fields->opt_string("userKey"));
  // Absent scopes read as an empty list; a null is as wrong as any other type.
  if (fields->has("scopes")) VORLIX_READ(s.scopes, fields->strings("scopes"));
  VORLIX_READ(s.updated_at, fields->i64("updatedAt"));
  VORLIX_READ(s.updated_by, fields->string("updatedBy"));
  return s;
}

#undef VORLIX_READ

}  // namespace vorlix::session
