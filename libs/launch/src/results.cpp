/*
 * Turns launch, browser instance, task and batch results into JSON objects with camelCase keys.
 * Empty optionals are written as null rather than left out, so the set of keys stays the same
 * whatever the values. Nested results are converted by their own to_json and appended to an array.
 */
#include "vorlix/launch/results.h"

namespace vorlix::launch {
namespace {

template <class T>
json::Json or_null(const std::optional<T>& value) {
  // Both branches are built as Json because the conditional needs one common type.
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

json::Json LaunchResult::to_json() const {
  json::Json out = json::Json::object();
  out["syncWarning"] = or_null(sync_warning);
  // Created before the loop so that an empty list is written as [] instead of leaving the key out.
  out["extensionResults"] = json::Json::array();
  for (const auto& result : extension_results) out["extensionResults"].push_back(result.to_json());
  out["pid"] = pid;
  out["userDataDir"] = user_data_dir;
  out["browserPath"] = browser_path;
  out["sessionId"] = session_id;
  out["localServerPort"] = local_server_port;
  out["localServerToken"] = local_server_token;
  return out;
}

json::Json BrowserInstanceInfo::to_json() const {
  json::Json out = json::Json::object();
  out["accountId"] = account_id;
  out["profileId"] = or_null(profile_id);
  out["pid"] = or_null(pid);
  out["cdpPort"] = cdp_port;
  out["cdpUrl"] = cdp_url;
  out["userDataDir"] = user_data_dir;
  out["startedAt"] = started_at;
  out["status"] = status;
  out["launchedBy"] = launched_by;
  return out;
}

json::Json TaskResult::to_json() const {
  json::Json out = json::Json::object();
  out["accountId"] = account_id;
  out["taskId"] = task_id;
  out["success"] = success;
  out["summary"] = summary;
  out["durationMs"] = duration_ms;
  out["errorMessage"] = or_null(error_message);
  out["logs"] = logs;
  return out;
}

// The counters are copied as they stand, not worked out from results, so whoever fills the struct
// must keep them in step.
json::Json BatchProgress::to_json() const {
  json::Json out = json::Json::object();
  out["total"] = total;
  out["completed"] = completed;
  out["failed"] = failed;
  out["running"] = running;
  out["results"] = json::Json::array();
  for (const auto& result : results) out["results"].push_back(result.to_json());
  return out;
}

}  // namespace vorlix::launch
