#include "vorlix/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fd_io.h"
#include "vorlix/uuid/random.h"

namespace vorlix::files {

namespace {

std::unexpected<Error> os_fail(int err) { return std::unexpected(os_error(err)); }

// Opens with `flags`, writes everything and closes; the close is checked because some
// file systems report a failed write only there.
Status write_whole(const fs::path& file, int flags, mode_t mode, std::string_view bytes) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_fail(errno);
  if (int err = detail::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return os_fail(err);
  }
  if (::close(fd) != 0) return os_fail(errno);
  return {};
}

// Makes a rename durable; file systems that cannot sync a directory are left alone.
void sync_directory(const fs::path& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Something already stands at `path`: success if it is a directory. Anything else is
// "Not a directory", as std::filesystem::create_directories reports it.
Status existing_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  return {};
}

}  // namespace

Result<fs::path> temp_beside(const fs::path& target) {
  auto tag = uuid::random_hex(8);
  if (!tag) return fail("random source: " + tag.error().message());
  fs::path name = target.filename();
  name += ".tmp." + *tag;
  return target.parent_path() / name;
}

Result<std::string> read_all(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  int err = detail::read_to_end(fd, out);
  ::close(fd);
  if (err != 0) return os_fail(err);
  return out;
}

Result<std::optional<std::string>> read_all_within(const fs::path& file, std::uint64_t max_bytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::optional<std::string>();
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    if (n == 0) break;
    // A file that grows, or one without a size (a pipe), stops at the limit too.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      ::close(fd);
      return std::optional<std::string>();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status create_dirs(const fs::path& dir) {
  // "a/b/" names the same directory as "a/b"; drop the trailing separator so the
  // parent walk below sees "a" as the parent.
  fs::path path = dir;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (path.empty()) return {};

  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) return existing_directory(path);
  if (err != ENOENT) return os_fail(err);

  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return os_fail(err);
  if (auto made = create_dirs(parent); !made) return made;
  // Another process may create the directory between the two attempts.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno == EEXIST) return existing_directory(path);
  return os_fail(errno);
}

Status set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return os_fail(errno);
  return {};
}

std::expected<void, AtomicWriteError> write_atomic_steps(const fs::path& target, std::string_view bytes,
                                                         const AtomicWrite& how) {
  fs::path temp;
  if (how.temp_path) {
    temp = *how.temp_path;
  } else if (auto named = temp_beside(target)) {
    temp = std::move(*named);
  } else {
    return std::unexpected(AtomicWriteError{AtomicWriteStep::create_temp, std::move(named.error())});
  }

  const int exclusive = how.exclusive_temp ? O_EXCL : 0;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | exclusive | O_CLOEXEC, how.mode);
  // Nothing to remove: the file that stands there (if any) is not ours.
  if (fd < 0) return std::unexpected(AtomicWriteError{AtomicWriteStep::create_temp, os_error(errno)});

  auto give_up = [&](AtomicWriteStep step, int err, bool fd_open) {
    if (fd_open) ::close(fd);
    if (how.remove_temp_on_failure) ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, os_error(err)});
  };

  // The mode given to open() passes through the umask; the file must end up with
  // exactly the mode asked for, neither looser nor tighter.
  if (::fchmod(fd, how.mode) != 0) return give_up(AtomicWriteStep::create_temp, errno, true);
  if (int err = detail::write_all(fd, bytes); err != 0) return give_up(AtomicWriteStep::write_temp, err, true);
  if (how.sync && ::fsync(fd) != 0) return give_up(AtomicWriteStep::write_temp, errno, true);
  if (::close(fd) != 0) return give_up(AtomicWriteStep::write_temp, errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(AtomicWriteStep::replace, errno, false);

  if (how.sync) sync_directory(target.parent_path());
  return {};
}

Status write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
  auto written = write_atomic_steps(target, bytes, how);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

Status write_in_place(const fs::path& file, std::string_view bytes, mode_t mode) {
  return write_whole(file, O_WRONLY | O_CREAT | O_TRUNC, mode, bytes);
}

Status append(const fs::path& file, std::string_view bytes, mode_t mode) {
  return write_whole(file, O_WRONLY | O_CREAT | O_APPEND, mode, bytes);
}

Status remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  return {};
}

}  // namespace vorlix::files
