#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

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

// Why reading both streams stopped before their end.
enum class ReadEnd { finished, over_cap, limit_passed, failed };

// Reads both streams to their end together: a child filling the pipe we are not
// reading would otherwise block while we wait on the other one. Each stream keeps at
// most `cap` bytes; a stream that says more, or a deadline that passes first, stops the
// reading. `error` holds errno for `failed`.
ReadEnd read_both(int out_fd, int err_fd, std::string& out_text, std::string& err_text, std::size_t cap,
                  std::optional<std::chrono::steady_clock::time_point> deadline, int& error) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadEnd::limit_passed;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    // poll() skips entries with a negative fd, which marks a finished stream.
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return ReadEnd::failed;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        const auto room = cap - texts[i]->size();
        texts[i]->append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) return ReadEnd::over_cap;
      } else if (n == 0) {
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        error = errno;
        return ReadEnd::failed;
      }
    }
  }
  return ReadEnd::finished;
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

int Child::take_stderr() { return std::exchange(err_, -1); }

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

Result<Output> Command::output(std::size_t max_output, runtime::TimeLimit limit) const {
  Command piped = *this;
  if (!output_set_) piped.stdout_mode_ = Stdio::piped;
  if (!error_set_) piped.stderr_mode_ = Stdio::piped;
  auto child = piped.spawn();
  if (!child) return std::unexpected(child.error());
  child->close_stdin();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (const auto bound = limit.duration()) {
    const auto now = std::chrono::steady_clock::now();
    if (*bound < std::chrono::steady_clock::time_point::max() - now) deadline = now + *bound;
  }
  std::string out_text, err_text;
  int read_error = 0;
  const auto end = read_both(child->stdout_fd(), child->stderr_fd(), out_text, err_text, max_output, deadline, read_error);
  if (end == ReadEnd::over_cap || end == ReadEnd::limit_passed) {
    // Stopped early: the child (and its group, when it leads one) does not outlive the call.
    (void)child->kill(SIGKILL, new_group_);
    (void)child->wait();
    if (end == ReadEnd::over_cap) return fail(fmt::format("{} said more than {} bytes", program_.string(), max_output));
    return fail(fmt::format("{} did not finish within {} ms", program_.string(), limit.duration()->count()));
  }
  auto done = child->wait();
  if (!done) return done;
  if (end == ReadEnd::failed) return fail(os_error_text(read_error));
  done->stdout_text = std::move(out_text);
  done->stderr_text = std::move(err_text);
  return done;
}

}  // namespace vorlix::process
