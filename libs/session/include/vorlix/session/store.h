#pragma once
// Reading and writing the session file. Readers take no lock; writers must hold the
// session lock. A write never lets an older credential of the same user replace a
// newer one, and it replaces the file in one atomic step.

#include <filesystem>
#include <optional>

#include "vorlix/session/session.h"

namespace vorlix::session::store {

fs::path session_file();

// The stored session, or nothing for any failure (no file, unreadable, invalid).
std::optional<Session> read();

// Any failure is an io error: the system's text or the JSON reader's message.
SessionResult<Session> read_from(const fs::path& file);

// write_to on the session file; the caller holds the session lock.
SessionResult<void> write_unlocked(const Session& session);

// Writes under the replacement rule. A write the rule skips reports success.
SessionResult<void> write_to(const fs::path& file, const Session& session);

// Whether `incoming` may replace `stored` (the replacement rule).
bool replaces(const Session& stored, const Session& incoming);

SessionResult<void> clear();
SessionResult<void> clear_at(const fs::path& file);

}  // namespace vorlix::session::store
