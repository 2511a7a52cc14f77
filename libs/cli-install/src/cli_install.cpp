/*
 * Puts the program and a link to its bundled tool at fixed places under the home directory, and
 * gives up with nothing when there is no home. The program is read whole into memory and compared
 * with the installed bytes, and only a difference leads to a write. Both the file and the link are
 * first made under a temporary name in the target's directory and then renamed into place, so a
 * failure before the rename leaves the old entry as it was.
 */
#include "vorlix/cli_install/cli_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "vorlix/build_target/build_target.h"
#include "vorlix/files/files.h"
#include "vorlix/paths/paths.h"

namespace vorlix::cli_install {
namespace {

constexpr char kSystem[] = "unknown-linux-gnu";

// Enough names to step over any number of leftovers that crashes could plausibly leave.
constexpr unsigned kMaxTemporaryNames = 10000;

// Looks at the entry itself, so a symbolic link whose target is gone still counts as a taken name.
bool exists_as_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A new temporary file beside `target` with the bytes, mode 0755 and synced, renamed
// over the target. The process id and the exclusive create make its name unique among
// concurrent installers; a name that is taken moves on to the next number.
bool replace_atomically(const std::string& bytes, const fs::path& target) {
  // A bare file name has no parent; "." keeps the temporary file in the same directory, as a
  // rename cannot cross file systems.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (unsigned n = 0; n < kMaxTemporaryNames; ++n) {
    // Process 4321 tries ".vorlix-cli-install-4321-0.tmp" first, then the same name with 1.
    const fs::path temporary = dir / fmt::format(".vorlix-cli-install-{}-{}.tmp", ::getpid(), n);
    if (exists_as_entry(temporary)) continue;
    files::AtomicWrite how;
    how.mode = 0755;
    how.sync = true;
    how.temp_path = temporary;
    how.exclusive_temp = true;
    auto written = files::write_atomic_steps(target, bytes, how);
    if (written) return true;
    // Another installer took the name between the look and the create.
    if (written.error().step == files::AtomicWriteStep::create_temp && exists_as_entry(temporary)) continue;
    // Other failures, such as a full disk or a directory in the target's place, would recur under
    // every number.
    return false;
  }
  return false;
}

}  // namespace

std::string development_program_name() { return fmt::format("vorlix-{}-{}{}", build_target::kArch, kSystem, ""); }

std::optional<fs::path> install_target() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "bin" / "vorlix";
}

std::optional<fs::path> install_vorlix_cli(const std::optional<fs::path>& direct_dir,
                                           const std::optional<fs::path>& development_dir) {
  auto target = install_target();
  if (!target) return std::nullopt;
  std::vector<fs::path> candidates;
  // The order of the candidates is their preference: the direct copy goes before the development
  // build.
  if (direct_dir) candidates.push_back(*direct_dir / "vorlix");
  if (development_dir) candidates.push_back(*development_dir / "binaries" / development_program_name());
  if (!copy_first_existing(candidates, *target)) return std::nullopt;
  return target;
}

std::optional<fs::path> tool_link_target() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "lib" / "vorlix" / "playwright-cli";
}

std::optional<fs::path> link_bundled_tool(const fs::path& resources_dir) {
  auto target = tool_link_target();
  if (!target) return std::nullopt;
  std::error_code ec;
  // Made absolute because a relative link would be resolved from the link's own directory.
  const fs::path tool = fs::absolute(resources_dir / "playwright-cli", ec);
  if (ec || !fs::is_regular_file(resources_dir / "playwright-cli" / "node_modules" / "@playwright" / "cli" / "playwright-cli.js", ec)) {
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    // Compares the stored path as text; a link that reaches the same directory by another spelling
    // is replaced.
    if (fs::read_symlink(*target, ec) == tool && !ec) return target;
  }
  if (!files::create_dirs(target->parent_path())) return std::nullopt;
  auto named = files::temp_beside(target->parent_path() / ".vorlix-tool-link");
  if (!named) return std::nullopt;
  const fs::path temporary = std::move(*named);
  fs::create_directory_symlink(tool, temporary, ec);
  if (ec) return std::nullopt;
  // A symbolic link cannot be created over an existing name, but a rename replaces the old link
  // itself and not the directory it points to.
  fs::rename(temporary, *target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return std::nullopt;
  }
  return target;
}

bool copy_first_existing(std::span<const fs::path> candidates, const fs::path& target) {
  std::optional<std::string> bytes;
  for (const auto& candidate : candidates) {
    if (auto read = files::read_all(candidate)) {
      bytes = std::move(*read);
      break;
    }
  }
  if (!bytes) return false;
  // Only the bytes count: an equal file keeps its mode and times. A target that cannot be read is
  // treated as different and goes on to the replacement.
  if (auto installed = files::read_all(target); installed && *installed == *bytes) return true;
  if (target.has_parent_path() && !files::create_dirs(target.parent_path())) return false;
  return replace_atomically(*bytes, target);
}

}  // namespace vorlix::cli_install
