#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "fd_io.h"
#include "vorlix/files/lock.h"

namespace vorlix::files {

namespace {

struct Holder {
  std::optional<pid_t> pid;  // empty when the file holds no readable pid
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::system_clock::time_point modified;
};

// Reads the pid written by the current holder. A file caught between its creation and
// the write of the pid reads as empty, which is why such a file is only taken over
// once it is old.
std::optional<Holder> read_holder(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Holder holder;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && detail::read_to_end(fd, text) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  holder.dev = st.st_dev;
  holder.ino = st.st_ino;
  holder.modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));

  if (!text.empty() && text.back() == '\n') text.pop_back();
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec == std::errc() && end == text.data() + text.size() && pid > 0) holder.pid = pid;
  return holder;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the stale file only if it is still the one that was judged stale; a holder
// that replaced it in the meantime keeps its lock.
void remove_if_same(const fs::path& lock_file, const Holder& stale) {
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) == 0 && st.st_dev == stale.dev && st.st_ino == stale.ino) {
    ::unlink(lock_file.c_str());
  }
}

enum class Attempt { taken, retry_now, retry_later };

Attempt try_create(const fs::path& lock_file, std::chrono::seconds stale_after) {
  int fd = ::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string content = std::to_string(::getpid()) + "\n";
    int err = detail::write_all(fd, content);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) return Attempt::taken;
    ::unlink(lock_file.c_str());
    return Attempt::retry_later;
  }
  if (errno != EEXIST) return Attempt::retry_later;

  auto holder = read_holder(lock_file);
  if (!holder) return Attempt::retry_now;  // released between our open and our read
  const bool stale = holder->pid ? process_gone(*holder->pid)
                                 : std::chrono::system_clock::now() - holder->modified > stale_after;
  if (!stale) return Attempt::retry_later;
  remove_if_same(lock_file, *holder);
  return Attempt::retry_now;
}

bool holds_our_pid(const fs::path& lock_file) {
  auto holder = read_holder(lock_file);
  return holder && holder->pid == ::getpid();
}

}  // namespace

std::optional<LockFile> LockFile::acquire(const fs::path& lock_file, Retry retry, std::chrono::seconds stale_after) {
  for (int attempt = 1; attempt <= retry.tries; ++attempt) {
    switch (try_create(lock_file, stale_after)) {
      case Attempt::taken:
        return LockFile(lock_file);
      case Attempt::retry_now:
        break;
      case Attempt::retry_later:
        if (attempt < retry.tries) std::this_thread::sleep_for(retry.interval);
        break;
    }
  }
  return std::nullopt;
}

LockFile::LockFile(LockFile&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    LockFile released(std::move(*this));
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

LockFile::~LockFile() {
  if (!path_) return;
  // A file taken over after we were judged gone belongs to its new holder.
  if (holds_our_pid(*path_)) ::unlink(path_->c_str());
}

}  // namespace vorlix::files
