#pragma once
// `logs/browser-lifecycle.jsonl` in the per-user .vorlix directory: one compact JSON
// line per lifecycle event of an account's browser, appended, never trimmed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::browser_registry {

inline constexpr char kLifecycleLogName[] = "browser-lifecycle.jsonl";

// UTC as "2024-05-01T12:30:05.250+00:00": 3, 6 or 9 fraction digits, the fewest that
// show every non-zero sub-second digit, none when the sub-second part is zero.
std::string time_text(std::chrono::system_clock::time_point at);

// {"accountId":…,"at":…,"pid":…,"reason":…} and a line feed.
std::string lifecycle_line(std::string_view account_id, std::string_view at, std::uint32_t pid,
                           std::string_view reason);

// Appends the event with the current time; the log is created with mode 0600.
// Callers ignore the result: a lost log line stops nothing.
Status record_browser_event(std::string_view account_id, std::uint32_t pid, std::string_view reason);

}  // namespace vorlix::browser_registry
