#pragma once
// Whole-file reads and writes, atomic replacement and permissions.
// Every failure carries the system's text ("Permission denied").

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::files {

namespace fs = std::filesystem;

// The whole file as bytes.
Result<std::string> read_all(const fs::path& file);

// The whole file when it holds at most `max_bytes`, none when it holds more; no more
// than max_bytes + 1 bytes are ever read, whatever the file claims to be.
Result<std::optional<std::string>> read_all_within(const fs::path& file, std::uint64_t max_bytes);

// Creates the directory and every missing parent (0777 before the process's mask).
// An existing directory is success.
Status create_dirs(const fs::path& dir);

// A name for a temporary file or directory beside `target`, its own to this call: the
// target's name, ".tmp." and 16 random hex digits. Writers at the same time, threads of
// one process as much as other processes, never get the same name.
Result<fs::path> temp_beside(const fs::path& target);

// Sets the mode bits of an existing file or directory.
Status set_mode(const fs::path& path, mode_t mode);

struct AtomicWrite {
  // Mode of the temporary file, which becomes the file's mode.
  mode_t mode = 0600;
  // fsync the temporary file before the rename (and the directory after it), so a
  // power cut leaves the old or the new file, never an empty one.
  bool sync = true;
  // Temporary file to write; default: "<name>.tmp.<pid>" beside the target.
  std::optional<fs::path> temp_path;
  // Remove the temporary file when a step fails.
  bool remove_temp_on_failure = true;
  // Create the temporary file exclusively: one that already exists is a failure to
  // create it, never overwritten (for fresh random names).
  bool exclusive_temp = false;
};

// Writes the bytes to a temporary file in the target's directory and renames it over
// the target in one step. On failure the target is untouched.
Status write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how = {});

// The step at which write_atomic stopped, for callers that word each failure apart.
enum class AtomicWriteStep {
  create_temp,  // opening the temporary file, or giving it its mode
  write_temp,   // writing, syncing or closing it
  replace,      // renaming it over the target
};
struct AtomicWriteError {
  AtomicWriteStep step;
  Error error;  // the system's text
};

// write_atomic, telling which step failed.
std::expected<void, AtomicWriteError> write_atomic_steps(const fs::path& target, std::string_view bytes,
                                                         const AtomicWrite& how = {});

// Creates or truncates the file and writes the bytes in place (no temporary file).
// `mode` applies only when the file is created.
Status write_in_place(const fs::path& file, std::string_view bytes, mode_t mode = 0666);

// Appends the bytes, creating the file with `mode` when missing.
Status append(const fs::path& file, std::string_view bytes, mode_t mode = 0600);

// Removes a file; a missing file is success.
Status remove_file(const fs::path& file);

}  // namespace vorlix::files
