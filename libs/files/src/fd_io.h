#pragma once
// Descriptor-level helpers shared by the file and lock code. Internal to vorlix_files.

#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

namespace vorlix::files::detail {

// Writes every byte, going on after short writes and interruptions.
// Returns 0 or the errno of the failing write.
inline int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Appends everything readable from fd to `out` until end of file.
// Returns 0 or the errno of the failing read.
inline int read_to_end(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Closes fd, keeping errno of an earlier failure intact for the caller.
inline void close_quietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace vorlix::files::detail
