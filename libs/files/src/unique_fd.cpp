#include "vorlix/files/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vorlix::files {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old < 0 || old == fd_) return;
  // Callers read errno of the open() whose result they just stored; keep it.
  const int saved = errno;
  ::close(old);
  errno = saved;
}

Status UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  // A close interrupted by a signal has still released the descriptor on Linux; it is
  // not retried, which could close a descriptor another thread has just opened.
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace vorlix::files
