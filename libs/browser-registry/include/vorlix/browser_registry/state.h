#pragma once
// The shared registry of running account browsers: `state.json` in the per-user
// .vorlix directory, one entry per account id. The desktop program and the
// command-line program both read and change it, so every change is one
// read-modify-write held under the cross-process lock (writers queue for it in turn,
// then hold the lock file `.state.lock`); concurrent writers in any thread of either
// program lose nothing.
//
// The file is replaced in one step (temporary file, fsync, rename) with mode 0600,
// as entries carry the local server's bearer token; its directory is set to 0700.
// Readers take no lock and see the old file or the new one, never a mixture.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_registry {

namespace fs = std::filesystem;

inline constexpr char kStateFileName[] = "state.json";
inline constexpr char kStateLockName[] = ".state.lock";
// The app name this program writes into every entry it makes.
inline constexpr char kRuntimeApp[] = "seller";

// Account id → the entry as stored. Entries are kept as JSON values, so those that
// other programs wrote (with keys this program does not know) go back unchanged.
using SharedState = std::map<std::string, json::Json>;

// How a member was stored, for readers that tell a missing one from its default.
enum class Stored : std::uint8_t {
  absent,    // missing, or null
  typed,     // of the member's own type: the field holds it
  mistyped,  // any other value: the field holds its default
};

// One entry as its readers use it. A value of the wrong type, or a number that does
// not fit the field (a port above 65535, a pid above 2^32 − 1), reads as the default.
struct BrowserState {
  std::string account_id;
  std::string profile_id;
  std::optional<std::string> session_id;
  std::uint16_t cdp_port = 0;
  std::uint32_t pid = 0;
  std::string cdp_url;
  std::string launched_at;
  std::string launched_by;
  std::optional<std::uint16_t> local_server_port;
  std::optional<std::string> local_server_token;
  bool temporary = false;   // only a stored `true`
  std::string runtime_app;  // the program that wrote the entry ("seller", "buyer", ...)

  // For readers that tell a missing member from its default: how these three were
  // stored, and cdpPort as any whole number not below 0 (one above 65535 included,
  // which cdp_port reads as 0).
  Stored profile_id_stored = Stored::absent;
  Stored cdp_url_stored = Stored::absent;
  Stored launched_by_stored = Stored::absent;
  std::optional<std::uint64_t> cdp_port_number;

  bool operator==(const BrowserState&) const = default;
};

// What a launch records for its account (`upsert_shared_state`).
struct LaunchedBrowser {
  std::string account_id;
  std::optional<std::string> profile_id;  // written as "" when absent
  std::optional<std::string> session_id;  // written as "" when absent
  std::uint16_t cdp_port = 0;
  std::uint32_t pid = 0;
  std::string cdp_url;
  std::string launched_by;
  std::optional<std::uint16_t> local_server_port;  // null when absent
  std::optional<std::string> local_server_token;   // null when absent
  std::optional<bool> temporary;                   // absent: the previous entry's value, else false
};

// <home>/.vorlix/state.json.
Result<fs::path> state_file();

// The whole map; empty when the file is missing, unreadable or not one JSON object.
// A key given twice keeps its later value. Takes no lock.
SharedState read_shared_state();

// Reads the map under the lock, lets `change` edit it and, when `change` returns
// true, writes it back before the lock is released. A file that cannot be read or
// parsed is moved aside (state.json.corrupt-<ms>) before the new one takes its place.
// Blocks while other writers go first, however many are waiting: a writer that dies
// leaves the queue at once, and its lock file is taken over. Fails (and leaves the
// file as it was) when a writer outside the queue (an earlier version) keeps the lock
// file for about 10 s, the corrupt file cannot be moved aside, or the new file cannot
// be written. A temporary file left by a writer killed mid-write is written over, or
// removed (an earlier version's "state.json.tmp.<pid>").
Status update_shared_state(const std::function<bool(SharedState&)>& change);

// Replaces the whole map. Callers that derived `state` from an earlier reading lose
// what others wrote since; they use update_shared_state or clean_dead_browsers instead.
Status write_shared_state(const SharedState& state);

// The entry under exactly `account_id`, or nothing.
std::optional<BrowserState> get_browser_state(std::string_view account_id);

// Any JSON value read as an entry; `account_id` stands in for a missing accountId.
BrowserState browser_state_of(std::string_view account_id, const json::Json& entry);

// The entry under exactly `account_id` in a map already read, or nothing.
std::optional<BrowserState> find_browser_state(const SharedState& state, std::string_view account_id);

// Whether the profileId a reply carries (null when it has none) names the entry's
// profile: the same text, or neither has one. An entry whose profileId is stored as
// something other than text matches no reply.
bool same_profile(const BrowserState& state, const json::Json& profile_id);

// Writes the account's entry (all twelve keys, `launchedAt` now), replacing the
// previous one as a whole.
Status upsert_shared_state(const LaunchedBrowser& browser);

// Deletes the account's entry; writes the file in every case, so a missing file is
// created holding an empty object.
Status remove_from_shared_state(std::string_view account_id);

// Drops the entries whose pid is missing, zero, out of range or not alive. The pids
// are checked without the lock; an entry that was replaced in the meantime (a new
// launch of the account) is kept. The file is untouched when nothing is dropped.
Status clean_dead_browsers();

}  // namespace vorlix::browser_registry
