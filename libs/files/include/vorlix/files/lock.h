#pragma once
// Cross-process locks.
//
// FlockFile: an advisory exclusive whole-file lock (BSD flock) on a persistent lock
// file. The lock belongs to one open of the file, so two holders in one process exclude
// each other as two processes do; the system drops it when the holder's process ends.
// The lock file is never removed and never written to.
//
// LockFile: a lock file created exclusively (O_EXCL), holding the owner's pid, removed
// on release. Retried a fixed number of times; a file left by a process that no longer
// runs is taken over.

#include <chrono>
#include <filesystem>
#include <optional>

#include "vorlix/error/error.h"

namespace vorlix::files {

namespace fs = std::filesystem;

class FlockFile {
 public:
  enum class Outcome { held, busy };

  // Creates the parent directories and the file (0666 before the mask, not truncated),
  // then tries the lock without waiting. I/O failures (directory or file not creatable)
  // are errors; a lock held elsewhere is `busy` (no value).
  static Result<std::optional<FlockFile>> try_lock(const fs::path& lock_file);

  // Retries every `interval` until held or `timeout` has passed; the first try is
  // always made. I/O errors count as busy.
  static std::optional<FlockFile> lock_within(const fs::path& lock_file, std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds interval = std::chrono::milliseconds(50));

  FlockFile(FlockFile&& other) noexcept;
  FlockFile& operator=(FlockFile&& other) noexcept;
  FlockFile(const FlockFile&) = delete;
  FlockFile& operator=(const FlockFile&) = delete;
  ~FlockFile();  // unlocks (failure ignored) and closes

 private:
  explicit FlockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How often LockFile::acquire tries. Declared outside LockFile because g++ rejects a
// nested struct with member initialisers as a `= {}` default argument of its own class.
struct LockFileRetry {
  int tries = 20;
  std::chrono::milliseconds interval{50};
};

class LockFile {
 public:
  using Retry = LockFileRetry;

  // Creates `lock_file` exclusively and writes this process's pid into it. When it
  // exists and names a process that no longer runs (or names none and is older than
  // `stale_after`), it is removed and the creation retried. No lock after the last try.
  static std::optional<LockFile> acquire(const fs::path& lock_file, Retry retry = {},
                                         std::chrono::seconds stale_after = std::chrono::seconds(30));

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();  // removes the file it created

 private:
  explicit LockFile(fs::path path) : path_(std::move(path)) {}
  std::optional<fs::path> path_;
};

}  // namespace vorlix::files
