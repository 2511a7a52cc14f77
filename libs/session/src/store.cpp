/*
 * Loads, replaces and deletes the session file. A write reads the present record first and asks
 * the replacement rule whether the new one may take its place. That read and the rename are
 * separate steps, so only the caller's session lock keeps another writer from slipping in between.
 */
#include "vorlix/session/store.h"

#include <unistd.h>

#include <string>

#include "vorlix/files/files.h"
#include "vorlix/text/utf8.h"

namespace vorlix::session::store {
namespace {


}  // namespace

fs::path session_file() { return runtime_dir() / kSessionFileName; }

std::optional<Session> read() {
  auto stored = read_from(session_file());
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

SessionResult<Session> read_from(const fs::path& file) {
  auto bytes = files::read_all(file);
  if (!bytes) return std::unexpected(SessionError::io(bytes.error().message));
  // Checked before parsing, so bad bytes are reported as an encoding error and not as a JSON one.
  if (!text::valid_utf8(*bytes)) return std::unexpected(SessionError::io("stream did not contain valid UTF-8"));
  auto parsed = parse_file_text(*bytes);
  if (!parsed) return std::unexpected(SessionError::io(parsed.error().message));
  return std::move(*parsed);
}

// Another user's record always replaces. For the same user with different tokens, the new expiry
// must be strictly later: stored 200 against incoming 200 or 150 keeps the stored one. With the
// same tokens an equal expiry is enough, so a rewrite of the other fields gets through.
bool replaces(const Session& stored, const Session& incoming) {
  if (user_key_of(stored) != user_key_of(incoming)) return true;
  const bool same_tokens =
      stored.access_token == incoming.access_token && stored.refresh_token == incoming.refresh_token;
  return same_tokens ? incoming.expires_at >= stored.expires_at : incoming.expires_at > stored.expires_at;
}

SessionResult<void> write_unlocked(const Session& session) { return write_to(session_file(), session); }

SessionResult<void> write_to(const fs::path& file, const Session& session) {
  const fs::path parent = file.parent_path();
  if (!parent.empty()) {
    if (auto made = files::create_dirs(parent); !made) return std::unexpected(SessionError::io(made.error().message));
    (void)files::set_mode(parent, 0700);
  }
  // A missing or unreadable file cannot be compared, so the write goes ahead and a damaged file
  // gets replaced.
  if (auto stored = read_from(file); stored && !replaces(*stored, session)) return {};

  const std::string text = to_file_text(session);
  // Synced before the rename: a power cut must leave the old or the new credential,
  // never an empty file.
  auto written = files::write_atomic(file, text, {.mode = 0600, .sync = true});
  if (!written) return std::unexpected(SessionError::io(written.error().message));
  return {};
}

SessionResult<void> clear() { return clear_at(session_file()); }

SessionResult<void> clear_at(const fs::path& file) {
  if (auto removed = files::remove_file(file); !removed) {
    return std::unexpected(SessionError::io(removed.error().message));
  }
  return {};
}

}  // namespace vorlix::session::store
