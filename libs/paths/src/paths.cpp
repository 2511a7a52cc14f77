/*
 * Builds each per-user path by joining onto the home directory, so a missing home becomes an
 * error, except where an absolute XDG_DATA_HOME makes the lookup unnecessary.
 */
#include "vorlix/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vorlix::paths {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry can return 0 with `found` null, so both are checked.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into `buf`, so the path copies it before `buf` goes.
  return fs::path(found->pw_dir);
}

Result<fs::path> vorlix_dir() {
  auto home = home_dir();
  if (!home) return fail(std::string(kNoHomeMessage));
  return *home / ".vorlix";
}

Result<fs::path> vorlix_runtime_dir() {
  auto dir = vorlix_dir();
  if (!dir) return dir;
  return *dir / "runtime";
}

Result<fs::path> app_data_dir(std::string_view name) {
  // Relative values of XDG_DATA_HOME are invalid and ignored, as desktop tools do.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / name;
  auto home = home_dir();
  if (!home) return fail(std::string(kNoAppDataMessage));
  return *home / ".local" / "share" / name;
}

}  // namespace vorlix::paths
