#pragma once
// The account browsers the desktop app knows to be running, by account id (the table
// lives in the app's account services), and the
// two operations that derive them from the shared registry `state.json`: the listing
// for the front end and the start-up pruning of entries whose process is gone.
//
// The table's operations that read the registry block (one short "kill -0" per entry
// with a pid, file work); callers run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/launch/results.h"

namespace vorlix::desktop::running_browsers {

class Table {
 public:
  // Replaces the account's entry when there is one.
  void insert(launch::BrowserInstanceInfo info);
  // True when an entry was removed.
  bool remove(std::string_view account_id);
  std::optional<launch::BrowserInstanceInfo> get(std::string_view account_id) const;
  std::vector<launch::BrowserInstanceInfo> values() const;
  void clear();

  // Runs `fn` with the table locked (the listing and the pruning hold it across their
  // reading of the registry).
  void with_lock(const std::function<void(std::map<std::string, launch::BrowserInstanceInfo, std::less<>>&)>& fn);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, launch::BrowserInstanceInfo, std::less<>> entries_;
};

// Whether a process answers "kill -0" (browser_registry::is_pid_alive); replaceable in tests.
using LivenessCheck = std::function<bool(std::uint32_t pid)>;

// The registry entry as a table entry, when it is live (a non-zero pid that answers);
// `default_launcher` stands in for a missing `launchedBy`. A pid or port that does not
// fit its field reads as absent, as the registry's own reader has it.
std::optional<launch::BrowserInstanceInfo> live_entry(std::string_view account_id, const json::Json& entry,
                                                      std::string_view default_launcher, const LivenessCheck& alive);

// `get_running_browsers`: rebuilds the table from state.json and gives its values.
// Never fails; state.json is not written.
std::vector<launch::BrowserInstanceInfo> list_running(Table& table, const LivenessCheck& alive);

// Start-up: adds every live entry to the table and drops the dead ones from state.json
// in one read-modify-write under the registry lock (so concurrent writes of the
// command-line program are kept). Errors are logged, never reported.
void sync_shared_state_on_startup(Table& table, const LivenessCheck& alive);

}  // namespace vorlix::desktop::running_browsers
