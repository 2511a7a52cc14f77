#pragma once
// The program's log file: every line of log.h, at the current level, also kept on disk.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::log {

// The desktop app's log file in the per-user logs folder (~/.vorlix/logs).
inline constexpr std::string_view kAppLogFileName = "vorlix-seller.log";

struct FileLimits {
  std::size_t max_bytes = std::size_t{5} << 20;  // one file; then it rotates
  std::size_t max_files = 3;                     // rotated copies kept beside it: name.1.log ... name.3.log
};

// While it lives, every line written above (at the current level) also goes into a
// file, with its time and level in front. The file rotates at its size limit, so the
// log never takes more than (max_files + 1) * max_bytes. The folder is created (0700)
// and each file is readable by its owner only (0600). Owned by the program's life:
// opened once at start, closed at its end. A folder or file that cannot be made fails
// with the system's kind (`Errc::denied`, `Errc::io` …).
class FileLog {
 public:
  static Result<std::unique_ptr<FileLog>> open(const std::filesystem::path& file, FileLimits limits = {});
  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit FileLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A line that comes from outside the program (the page's own reports): at most
// `max_bytes` (cut on a character boundary, "…" marks the cut), line breaks and other
// control characters shown as spaces so one report is one line, and cleared of what may
// be a secret: "***" stands for the value of every name that says it holds one, in any
// spelling ("newPassword", "imap_password", "X-Auth-Token", "smsCode") or in the
// interface's language ("密码", "验证码"), in JSON (also JSON inside a string, escaped or
// not, a list of names each followed by its value, a name and a value given apart), in a
// query or URL-encoded (once or more), after a header's name, ":", "=", "=>", "->" or
// their full-width forms, before a quoted value, or after a blank when the value is not
// a plain word; for a form field's value; for a URL's user and password, with a scheme
// or without; for an authorization's scheme and credentials and a "Bearer" token; and
// for every long opaque value (a JWT, a hex, base32 or base64 key) wherever it stands.
// Words, short numbers, paths, ids and error texts stay as written. The work is linear
// in the line's length.
std::string foreign_line(std::string_view text, std::size_t max_bytes);

}  // namespace vorlix::log
