/*
 * Turns the stored session into a view for JSON, and applies requested writes and logouts while
 * holding the session lock. Two files carry the state: the session file, and a logout marker that
 * tells a logout apart from never having signed in. When reading, a stored session outranks the
 * marker. Logout writes the marker before deleting the session, and a write stores the session
 * before removing the marker, so stopping between the two steps still leaves a state that reads
 * sensibly.
 */
#include "vorlix/session/ipc.h"

#include <system_error>

#include "vorlix/files/files.h"
#include "vorlix/json/fields.h"
#include "vorlix/session/lock.h"
#include "vorlix/session/store.h"

namespace vorlix::session::ipc {
namespace {

// An absent value becomes an explicit null, so the key is present in the view either way.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// With nothing stored, the guard must be wholly empty and no logout marker may exist, so a writer
// that saw "never signed in" is refused after a logout. With a session stored, all four fields
// must match; an absent field never equals a stored value, so a partial guard fails. The user key
// is compared in its derived form, such as ":o1".
bool guard_matches(const SessionWriteGuard& guard, const std::optional<Session>& stored) {
  if (!stored) {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as a marker too. A failed lookup
    // counts as no marker.
    const bool marker = fs::exists(fs::symlink_status(logout_marker(), ec));
    return !guard.access_token && !guard.refresh_token && !guard.user_key && !guard.updated_at && !marker;
  }
  return guard.access_token == stored->access_token && guard.refresh_token == stored->refresh_token &&
         guard.user_key == user_key_of(*stored) && guard.updated_at == stored->updated_at;
}

std::unexpected<WriteError> refuse(WriteErrc kind, std::string message) {
  return std::unexpected(WriteError{kind, std::move(message)});
}

// The order matters for the array form: ["a","r","k",5] sets userKey to k and updatedAt to 5.
constexpr std::string_view kGuardFields[] = {"accessToken", "refreshToken", "userKey", "updatedAt"};

}  // namespace

SessionReadView SessionReadView::of(const Session& s) {
  return SessionReadView{
      .logged_out = false,
      .access_token = s.access_token,
      .refresh_token = s.refresh_token,
      .id_token = s.id_token,
      .expires_at = s.expires_at,
      .org_id = s.org_id,
      .user_key = user_key_of(s),
      .scopes = s.scopes,
      .updated_by = s.updated_by,
      .updated_at = s.updated_at,
  };
}

SessionReadView SessionReadView::logged_out_view() {
  SessionReadView view;
  view.logged_out = true;
  view.updated_by = "logout";
  return view;
}

json::Json SessionReadView::to_json() const {
  json::Json out = json::Json::object();
  out["loggedOut"] = logged_out;
  out["accessToken"] = access_token;
  out["refreshToken"] = refresh_token;
  out["idToken"] = optional_text(id_token);
  out["expiresAt"] = expires_at;
  out["orgId"] = optional_text(org_id);
  out["userKey"] = user_key;
  out["scopes"] = json::Json::array();
  for (const auto& scope : scopes) out["scopes"].push_back(scope);
  out["updatedBy"] = updated_by;
  out["updatedAt"] = updated_at;
  return out;
}

Result<SessionWriteGuard> SessionWriteGuard::from_json(const json::Json& value) {
  auto fields = json::Fields::of(value, {.struct_name = "SessionWriteGuard",
                                         .names = kGuardFields,
                                         .accept_array = true,
                                         .min_array_len = 4});
  if (!fields) return std::unexpected(fields.error());
  SessionWriteGuard guard;
  auto access = fields->opt_string("accessToken");
  if (!access) return std::unexpected(access.error());
  auto refresh = fields->opt_string("refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  auto user_key = fields->opt_string("userKey");
  if (!user_key) return std::unexpected(user_key.error());
  auto updated_at = fields->opt_i64("updatedAt");
  if (!updated_at) return std::unexpected(updated_at.error());
  guard.access_token = std::move(*access);
  guard.refresh_token = std::move(*refresh);
  guard.user_key = std::move(*user_key);
  guard.updated_at = *updated_at;
  return guard;
}

fs::path logout_marker() { return runtime_dir() / kLogoutMarkerName; }

std::optional<SessionReadView> read_session_credential() {
  if (auto stored = store::read()) return SessionReadView::of(*stored);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(logout_marker(), ec))) return SessionReadView::logged_out_view();
  return std::nullopt;
}

// Success means the rules were applied, not that the file changed: the store may keep a later
// credential, and the marker is removed all the same.
WriteStatus write_session_credential(const WriteSessionCredential& request, std::uint64_t lock_timeout_ms) {
  Session next;
  next.version = 1;
  next.access_token = request.access_token;
  next.refresh_token = request.refresh_token;
  next.id_token = request.id_token;
  next.expires_at = request.expires_at;
  next.org_id = request.org_id;
  next.user_key = request.user_key;
  next.scopes = request.scopes;
  next.updated_by = request.updated_by;
  next.updated_at = now_ms();  // the moment of the request, not of getting the lock

  auto held = lock::acquire_with_timeout(lock_timeout_ms);
  if (!held) return refuse(WriteErrc::lock_busy, kLockBusy);
  // Compared after the lock is taken, so no other lock holder can change the session between this
  // check and the write. A request without a guard skips the check.
  if (request.expected_session && !guard_matches(*request.expected_session, store::read())) {
    return refuse(WriteErrc::session_changed, kSessionChanged);
  }
  if (auto written = store::write_unlocked(next); !written) return refuse(WriteErrc::io, written.error().message());
  (void)files::remove_file(logout_marker());
  return {};
}

WriteStatus clear_session_credential(std::uint64_t lock_timeout_ms) {
  auto held = lock::acquire_with_timeout(lock_timeout_ms);
  if (!held) return refuse(WriteErrc::lock_busy, kLockBusy);
  // Must come before the delete: if the marker cannot be written, the logout fails and the session
  // stays.
  if (auto marked = files::write_in_place(logout_marker(), std::to_string(now_ms())); !marked) {
    return refuse(WriteErrc::io, marked.error().message);
  }
  if (auto cleared = store::clear(); !cleared) return refuse(WriteErrc::io, cleared.error().message());
  return {};
}

}  // namespace vorlix::session::ipc
