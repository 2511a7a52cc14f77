#pragma once
// The URL policy file that the Vorlix browser reads from its user-data directory.

#include <filesystem>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_launcher::url_policy {

inline constexpr const char* kFileName = "vorlix-url-policy.json";

// Writes `policy` as compact JSON with sorted keys to <dir>/vorlix-url-policy.json
// through "<name>.tmp" and a rename, creating `dir` first. Returns the file's path.
// Until the rename an earlier policy file stays untouched.
Result<std::filesystem::path> write_url_policy_file(const std::filesystem::path& dir, const json::Json& policy);

}  // namespace vorlix::browser_launcher::url_policy
