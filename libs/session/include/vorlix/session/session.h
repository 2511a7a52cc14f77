#pragma once
// The signed-in user's credential as both programs store it, and the small rules
// every reader applies to it: who the user is, whether the token is still fresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::session {

namespace fs = std::filesystem;

struct Session {
  std::uint32_t version = 1;
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_at = 0;  // ms since the Unix epoch
  std::optional<std::string> org_id;
  std::optional<std::string> user_key;
  std::vector<std::string> scopes;
  std::int64_t updated_at = 0;  // ms since the Unix epoch
  std::string updated_by;

  bool operator==(const Session&) const = default;
};

class SessionError {
 public:
  enum class Kind { io, no_session, busy, refresh };

  static SessionError io(std::string text) { return {Kind::io, std::move(text)}; }
  static SessionError no_session() { return {Kind::no_session, {}}; }
  static SessionError busy() { return {Kind::busy, {}}; }
  static SessionError refresh(std::string text) { return {Kind::refresh, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text callers hand on to users unchanged.
  std::string message() const;

 private:
  SessionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

inline constexpr char kSessionFileName[] = "vorlix-session.json";
inline constexpr char kLockFileName[] = "vorlix-session.lock";
inline constexpr char kLogoutMarkerName[] = "vorlix-session.logout";
inline constexpr char kRuntimeDirEnv[] = "VORLIX_SESSION_RUNTIME_DIR";

// VORLIX_SESSION_RUNTIME_DIR when set and not empty; otherwise <home>/.vorlix/runtime,
// or .vorlix/runtime relative to the current directory when there is no home.
fs::path runtime_dir();

// "userKey" when not empty, else ":" + "orgId" when not empty, else "__legacy__".
std::string user_key_of(const Session& session);

// More than 30 s left before expiry.
bool is_fresh(const Session& session);
bool is_fresh_at(const Session& session, std::int64_t now);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t now_ms();

// The stored file's form: pretty JSON, keys in the record's order, optional texts
// only when present, no newline at the end.
std::string to_file_text(const Session& session);

// Reads one stored record. Unknown keys are ignored; a duplicate key, a null for a
// required field, a wrong type or an out-of-range number fail with the reader's text.
Result<Session> parse_file_text(std::string_view text);

}  // namespace vorlix::session
