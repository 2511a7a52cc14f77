#include "state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vorlix::browser_registry::detail {
namespace {

using namespace std::chrono_literals;

// Inside the queue only a writer that does not queue (an earlier version) can hold the
// file, and it holds it for one read, one write and one rename: 10 s means it is stuck,
// and its change and ours must not both land.
constexpr files::LockFileRetry kFileRetry{.tries = 500, .interval = 20ms};
// Writers that leave the lock file empty (no pid to test) are judged by its age.
constexpr std::chrono::seconds kEmptyFileStaleAfter{5};

// A place in the queue, or -1 where the directory cannot be flocked (some network file
// systems): the lock file alone then keeps writers apart, only less fairly.
int join_queue(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<StateLock> StateLock::acquire(const fs::path& dir, const fs::path& lock_file) {
  const int queue_fd = join_queue(dir);
  auto file = files::LockFile::acquire(lock_file, kFileRetry, kEmptyFileStaleAfter);
  if (!file) {
    if (queue_fd >= 0) ::close(queue_fd);
    return std::nullopt;
  }
  return StateLock(queue_fd, std::move(*file));
}

StateLock::~StateLock() {
  file_.reset();
  if (queue_fd_ < 0) return;
  // Unlocked explicitly: a child forked meanwhile shares the descriptor until it execs.
  ::flock(queue_fd_, LOCK_UN);
  ::close(queue_fd_);
}

}  // namespace vorlix::browser_registry::detail
