#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "vorlix/files/files.h"
#include "vorlix/files/lock.h"

namespace vorlix::files {

Result<std::optional<FlockFile>> FlockFile::try_lock(const fs::path& lock_file) {
  if (fs::path parent = lock_file.parent_path(); !parent.empty()) {
    if (auto made = create_dirs(parent); !made) return std::unexpected(made.error());
  }
  // No O_TRUNC: the file may be someone else's locked file and is never written.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::optional<FlockFile>{};
  }
  return std::optional<FlockFile>(FlockFile(fd));
}

std::optional<FlockFile> FlockFile::lock_within(const fs::path& lock_file, std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto tried = try_lock(lock_file); tried && *tried) return std::move(**tried);
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Never sleep past the deadline, so the last try lands on it rather than after it.
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
  }
}

FlockFile::FlockFile(FlockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FlockFile& FlockFile::operator=(FlockFile&& other) noexcept {
  if (this != &other) {
    FlockFile released(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FlockFile::~FlockFile() {
  if (fd_ < 0) return;
  // Explicit unlock: a forked child may still share this open file description,
  // and closing our descriptor alone would leave the lock held through its copy.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace vorlix::files
