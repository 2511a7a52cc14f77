#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vorlix/process/command.h"

namespace vorlix::process {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

Output to_output(int status) {
  Output out;
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Reads both streams to their end together: a child filling the pipe we are not
// reading would otherwise block while we wait on the other one. Returns 0 or errno.
int read_both(int out_fd, int err_fd, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // poll() skips entries with a negative fd, which marks a finished stream.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(other.reaped_),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

Result<Output> Child::wait() {
  // A child reading its input to the end would never finish while we hold the pipe open.
  close_stdin();
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    reaped_ = true;
    status_ = status;
  }
  return to_output(status_);
}

Result<std::optional<Output>> Child::try_wait() {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  if (!reaped_) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0) {
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    if (done == 0) return std::optional<Output>{};
    reaped_ = true;
    status_ = status;
  }
  return std::optional<Output>(to_output(status_));
}

Status Child::kill(int signal, bool group) {
  // pid 0 or -1 would signal our own group or every process we may signal.
  if (pid_ <= 0) return fail(os_error_text(ESRCH));
  // Once reaped, the pid may belong to an unrelated process. A group outlives its
  // leader, and its id is not reused while any member runs, so it may still be signalled.
  if (reaped_ && !group) return {};
  if (::kill(group ? -pid_ : pid_, signal) != 0) return fail(os_error_text(errno));
  return {};
}

Result<Output> Command::output() const {
  Command piped = *this;
  if (!output_set_) piped.stdout_mode_ = Stdio::piped;
  if (!error_set_) piped.stderr_mode_ = Stdio::piped;
  auto child = piped.spawn();
  if (!child) return std::unexpected(child.error());
  child->close_stdin();

  std::string out_text, err_text;
  int read_error = read_both(child->stdout_fd(), child->stderr_fd(), out_text, err_text);
  auto done = child->wait();
  if (!done) return done;
  if (read_error != 0) return fail(os_error_text(read_error));
  done->stdout_text = std::move(out_text);
  done->stderr_text = std::move(err_text);
  return done;
}

}  // namespace vorlix::process
