#pragma once
// What the launch engine reports back: a launch's result, a running browser, one batch
// task's outcome and a batch's running totals. Each is written as one JSON object with
// its keys in the order of the fields below; an absent value is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/launch/extension_records.h"

namespace vorlix::launch {

// How this app marks the browsers it launched (`launchedBy`), here and in the browser
// registry.
inline constexpr char kLauncherMarker[] = "desktop";

// The browser path reported when an already running browser was reused.
inline constexpr char kLauncherResolved[] = "(launcher-resolved)";

struct LaunchResult {
  std::optional<std::string> sync_warning;
  std::vector<SyncExtensionResult> extension_results;
  std::uint32_t pid = 0;
  std::string user_data_dir;
  std::string browser_path;
  std::string session_id;
  std::uint16_t local_server_port = 0;
  std::string local_server_token;  // the local server's bearer token: never printed

  json::Json to_json() const;
};

struct BrowserInstanceInfo {
  std::string account_id;
  std::optional<std::string> profile_id;
  std::optional<std::uint32_t> pid;
  std::uint16_t cdp_port = 0;
  std::string cdp_url;
  std::string user_data_dir;
  std::uint64_t started_at = 0;  // seconds since the Unix epoch
  std::string status = "ready";
  std::string launched_by = kLauncherMarker;

  json::Json to_json() const;
};

struct TaskResult {
  std::string account_id;
  std::string task_id;
  bool success = false;
  std::string summary;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::vector<std::string> logs;

  json::Json to_json() const;
};

struct BatchProgress {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> running;
  std::vector<TaskResult> results;

  json::Json to_json() const;
};

}  // namespace vorlix::launch
