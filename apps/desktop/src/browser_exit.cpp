/*
 * Keeps a file of ended browser sessions that the server has yet to acknowledge, and reports them.
 * An exit is written to the file first, then sent, and its record is erased only after the server
 * accepts it, so a failed send leaves it for a later flush. Changes to the file are
 * read-modify-write steps under `mutex_`, and each save replaces the whole file through a
 * temporary one. The calls block on disk and network, so they belong on a blocking thread.
 */
#include "browser_exit.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "vorlix/files/files.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/json.h"
#include "vorlix/jwt/claims.h"
#include "vorlix/paths/paths.h"
#include "vorlix/session/store.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::desktop::browser_exit {
namespace {

using json::Json;

constexpr std::string_view kFields[] = {"owner", "session_id"};

// One bad element fails the whole list instead of being skipped. The callers then return before
// saving, so a file that cannot be understood is not overwritten with a shortened list.
Result<std::vector<Exit>> parse_records(std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::reject});
  if (!parsed || !parsed->is_array()) return fail(kInvalidRecords);
  std::vector<Exit> exits;
  exits.reserve(parsed->size());
  for (const Json& element : *parsed) {
    if (!element.is_object()) return fail(kInvalidRecords);
    auto fields = json::Fields::of(element, {.struct_name = "Exit", .names = kFields});
    if (!fields) return fail(kInvalidRecords);
    auto owner = fields->string("owner");
    auto session_id = fields->string("session_id");
    if (!owner || !session_id) return fail(kInvalidRecords);
    exits.push_back(Exit{std::move(*owner), std::move(*session_id)});
  }
  return exits;
}

// The keys must stay the ones `parse_records` asks for, or the next read would reject the file.
std::string records_text(const std::vector<Exit>& exits) {
  Json out = Json::array();
  for (const Exit& e : exits) {
    Json record = Json::object();
    record["owner"] = e.owner;
    record["session_id"] = e.session_id;
    out.push_back(std::move(record));
  }
  return json::dump_compact(out);
}

bool has_metadata(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> pending_file() {
  auto dir = paths::app_data_dir(paths::kAppIdentifier);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kPendingExitsFile;
}

Result<std::vector<Exit>> read(const fs::path& file) {
  // No file yet means no pending exits, which lets the first record be added without any set-up.
  if (!has_metadata(file)) return std::vector<Exit>{};
  auto text = files::read_all(file);
  if (!text) return fail(kReadFailed);
  return parse_records(*text);
}

// The failure text tells which step went wrong: the directory, the temporary file's creation, its
// writing or the final replacement.
Status save(const fs::path& file, const std::vector<Exit>& exits) {
  const fs::path parent = file.parent_path();
  if (parent.empty()) return fail(kPathInvalid);
  if (!files::create_dirs(parent)) return fail(kDirFailed);

  auto tag = uuid::random_uuid();
  if (!tag) return fail(kCreateFailed);
  fs::path temp = file;
  // The tag takes the place of the extension: `a.json` with tag `T` gives `a.T.tmp`. The temporary
  // file thus sits in the target's directory, where a rename can replace the target in one step,
  // and each save has a name of its own.
  temp.replace_extension(*tag + ".tmp");
  // Mode 0600 limits the file to its user, and an exclusive temporary file makes creation fail if
  // the name is already taken.
  auto written = files::write_atomic_steps(
      file, records_text(exits), {.mode = 0600, .sync = true, .temp_path = temp, .exclusive_temp = true});
  if (written) return {};
  switch (written.error().step) {
    case files::AtomicWriteStep::create_temp: return fail(kCreateFailed);
    case files::AtomicWriteStep::write_temp: return fail(kSaveFailed);
    case files::AtomicWriteStep::replace: return fail(kCommitFailed);
  }
  return fail(kSaveFailed);
}

// The lock spans read and save, so that two exits recorded together cannot overwrite each other.
// An exit already listed succeeds without a write, which makes repeated calls for one session
// harmless.
Status PendingExits::record_at(const fs::path& file, std::string_view owner, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto exits = read(file);
  if (!exits) return std::unexpected(exits.error());
  Exit exit{std::string(owner), std::string(session_id)};
  if (std::find(exits->begin(), exits->end(), exit) != exits->end()) return {};
  exits->push_back(std::move(exit));
  return save(file, *exits);
}

// Reads the file afresh instead of using the caller's list, so exits recorded while a report was
// under way are kept.
Status PendingExits::complete_at(const fs::path& file, const Exit& exit) {
  std::lock_guard lock(mutex_);
  auto exits = read(file);
  if (!exits) return std::unexpected(exits.error());
  std::erase(*exits, exit);
  return save(file, *exits);
}

// Recording comes before sending, so an exit survives a failed report. Without a token, the record
// alone counts as success and the report is left to a later flush.
Status PendingExits::confirmed(std::string_view owner, std::string_view session_id,
                               const cloud_client::Endpoint& cloud, std::optional<std::string_view> token) {
  if (owner.empty() || session_id.empty()) return fail(kIdentityIncomplete);
  auto file = pending_file();
  if (!file) return std::unexpected(file.error());
  if (auto recorded = record_at(*file, owner, session_id); !recorded) return recorded;
  if (!token) return {};
  return flush_at(*file, owner, cloud, *token);
}

namespace {

// Shared by `end_url` and `flush_at`, so the address shown and the address called cannot drift
// apart.
cloud_client::Call end_call(std::string_view session_id) {
  return cloud_client::Call::post_json({"browser-sessions", session_id, "end"}, Json{{"triggerFinalSync", true}});
}

}  // namespace

std::string end_url(const cloud_client::Endpoint& cloud, std::string_view session_id) {
  return cloud_client::url_of(cloud, end_call(session_id));
}

// Sends the owner's records in file order and stops at the first failure. With records A1, B1, A2
// and owner A, A1 is sent and erased, B1 is passed over, and a failure on A2 leaves B1 and A2 in
// the file.
Status PendingExits::flush_at(const fs::path& file, std::string_view owner, const cloud_client::Endpoint& cloud,
                              std::string_view token) {
  // Reports go out under this token only for records this token's user owns.
  auto token_owner = jwt::owner_of(token);
  if (!token_owner || *token_owner != owner) return fail(kIdentityMismatch);

  Result<std::vector<Exit>> exits;
  {
    // Held for the read only: each send may take up to 10 seconds, and `complete_at` locks the
    // same mutex itself.
    std::lock_guard lock(mutex_);
    exits = read(file);
  }
  if (!exits) return std::unexpected(exits.error());

  for (const Exit& exit : *exits) {
    if (exit.owner != owner) continue;
    auto call = end_call(exit.session_id).with_bearer(std::string(token)).with_limit(std::chrono::seconds(10));
    auto reply = cloud_client::send(cloud, call);
    // A non-zero status means the server answered and refused, so signing in again is suggested;
    // status 0 is treated as being offline.
    if (!reply && reply.error().status != 0) return fail(kRetryAfterSignIn);
    if (!reply) return fail(kRetryWhenOnline);
    // Erased one by one after each accepted report, so a later failure does not cause the earlier
    // ones to be sent again.
    if (auto done = complete_at(file, exit); !done) return done;
  }
  return {};
}

// A best-effort retry: with no fresh session, no file or no readable owner it returns quietly, and
// records that fail to go out stay in the file.
void PendingExits::flush_current(const cloud_client::Endpoint& production) {
  auto session = session::store::read();
  if (!session || !session::is_fresh(*session)) return;
  auto file = pending_file();
  if (!file || !has_metadata(*file)) return;
  // Records carry the owner key of the token the browser ran under. The session's
  // user key (`userKey`, or ":<orgId>") is a different text for the same user and
  // would never pass flush_at's check, so the token's own owner key is the one asked for.
  auto owner = jwt::owner_of(session->access_token);
  if (!owner) return;
  (void)flush_at(*file, *owner, production, session->access_token);
}

}  // namespace vorlix::desktop::browser_exit
