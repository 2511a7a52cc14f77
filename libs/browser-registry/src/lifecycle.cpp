/*
 * Turns an event into one line of JSON and appends it to the log under the per-user directory. The
 * recorder takes the current time, has it formatted as text, builds the line from that and hands
 * it to a single append. The two formatting steps touch no files, and a failure to find or create
 * the directory is returned before anything is written.
 */
#include "vorlix/browser_registry/lifecycle.h"

#include <ctime>
#include <filesystem>

#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/paths/paths.h"

namespace vorlix::browser_registry {

std::string time_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(at.time_since_epoch());
  // Floor, not truncation, keeps the remainder non-negative before 1970: -0.25 s becomes second -1
  // plus 750,000,000 ns.
  const auto seconds = floor<std::chrono::seconds>(since);
  const auto sub = (since - seconds).count();  // 0 … 999 999 999

  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);

  std::string out = date;
  // Zero-padded to `width` digits; `value` has at most that many.
  auto digits = [](long long value, std::size_t width) {
    std::string text = std::to_string(value);
    return "." + std::string(width - text.size(), '0') + text;
  };
  // Coarsest unit first, as a multiple of a million is also one of a thousand: 250,000,000 gives
  // ".250", 1,500,000 gives ".001500".
  if (sub != 0 && sub % 1'000'000 == 0) {
    out += digits(sub / 1'000'000, 3);
  } else if (sub != 0 && sub % 1'000 == 0) {
    out += digits(sub / 1'000, 6);
  } else if (sub != 0) {
    out += digits(sub, 9);
  }
  out += "+00:00";
  return out;
}

std::string lifecycle_line(std::string_view account_id, std::string_view at, std::uint32_t pid,
                           std::string_view reason) {
  json::Json line = json::Json::object();
  line["accountId"] = account_id;
  line["at"] = at;
  line["pid"] = pid;
  line["reason"] = reason;
  return json::dump_compact(line) + "\n";
}

Status record_browser_event(std::string_view account_id, std::uint32_t pid, std::string_view reason) {
  auto dir = paths::vorlix_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path logs = *dir / "logs";
  if (auto made = files::create_dirs(logs); !made) return made;
  // One write(2) on an O_APPEND file: lines of concurrent writers do not interleave.
  return files::append(logs / kLifecycleLogName,
                       lifecycle_line(account_id, time_text(std::chrono::system_clock::now()), pid, reason), 0600);
}

}  // namespace vorlix::browser_registry
