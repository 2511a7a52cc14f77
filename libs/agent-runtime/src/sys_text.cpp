/*
 * Turns errno values into text and creates directory trees without throwing filesystem errors.
 */
#include "sys_text.h"

#include <cstring>
#include <system_error>

namespace vorlix::agent_runtime::detail {

std::string sys_text(int err) {
  char buf[256];
  // The GNU variant may return a static string, leaving buf unused.
  return ::strerror_r(err, buf, sizeof buf);
}

int make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.value();
  // A failed status query also yields ENOTDIR.
  if (!std::filesystem::is_directory(dir, ec)) return ENOTDIR;
  return 0;
}

}  // namespace vorlix::agent_runtime::detail
