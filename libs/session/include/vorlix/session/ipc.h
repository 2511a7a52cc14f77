#pragma once
// The front end's three credential commands: show the stored credential (or that the
// user logged out), store one (optionally only if the stored one is still the one the
// front end last saw), and log out. A logout leaves the marker vorlix-session.logout.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/session/session.h"

namespace vorlix::session::ipc {

struct SessionReadView {
  bool logged_out = false;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_at = 0;
  std::optional<std::string> org_id;
  std::string user_key;
  std::vector<std::string> scopes;
  std::string updated_by;
  std::int64_t updated_at = 0;

  static SessionReadView of(const Session& session);
  static SessionReadView logged_out_view();
  // {loggedOut, accessToken, refreshToken, idToken, expiresAt, orgId, userKey, scopes,
  //  updatedBy, updatedAt}, in that order.
  json::Json to_json() const;
};

struct SessionWriteGuard {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> user_key;
  std::optional<std::int64_t> updated_at;

  // An object with the four optional keys (missing or null: absent; others ignored),
  // or an array of them in that order.
  static Result<SessionWriteGuard> from_json(const json::Json& value);
};

struct WriteSessionCredential {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_at = 0;
  std::optional<std::string> org_id;
  std::optional<std::string> user_key;
  std::vector<std::string> scopes;
  std::string updated_by;
  std::optional<SessionWriteGuard> expected_session;
};

inline constexpr char kLockBusy[] = "session lock busy";
inline constexpr char kSessionChanged[] = "session changed";

// Why a write or a logout did not happen: callers decide by the kind; the message says it.
enum class WriteErrc { lock_busy, session_changed, io };

struct WriteError {
  WriteErrc kind = WriteErrc::io;
  std::string message;
};

using WriteStatus = std::expected<void, WriteError>;

fs::path logout_marker();

std::optional<SessionReadView> read_session_credential();
// Waits up to `lock_timeout_ms` for the session lock.
WriteStatus write_session_credential(const WriteSessionCredential& request, std::uint64_t lock_timeout_ms = 5000);
WriteStatus clear_session_credential(std::uint64_t lock_timeout_ms = 5000);

}  // namespace vorlix::session::ipc
