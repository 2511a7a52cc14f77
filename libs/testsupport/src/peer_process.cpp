/*
 * Runs another program and talks to it in text through its standard input and output. A caller
 * usually alternates say and line, then calls close_input and wait. child_ is empty if the start
 * failed or after wait, and every method checks for that.
 */
#include "vorlix/testsupport/peer_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vorlix::testsupport {

// A failed start does not throw; it leaves the reason in error_.
PeerProcess::PeerProcess(const std::string& program, std::vector<std::string> args) {
  auto child = process::Command(program)
                   .args(args)
                   .stdin_(process::Stdio::piped)
                   .stdout_(process::Stdio::piped)
                   .spawn();
  if (!child) {
    error_ = "peer did not start: " + child.error().message;
    return;
  }
  child_.emplace(std::move(*child));
}

PeerProcess::~PeerProcess() {
  if (child_) {
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
  }
}

// Reads byte by byte, so nothing beyond the newline is taken from the next call. Output "a", an
// empty line and an unfinished "b" gives "a", "", "b" and then nothing.
std::optional<std::string> PeerProcess::line() {
  if (!child_) return std::nullopt;
  std::string out;
  char c;
  for (;;) {
    const ssize_t n = ::read(child_->stdout_fd(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    if (c == '\n') return out;
    out += c;
  }
  return out.empty() ? std::nullopt : std::optional<std::string>(out);
}

bool PeerProcess::say(const std::string& text) {
  if (!child_) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the rest is sent in further rounds. No newline is
    // added.
    const ssize_t n = ::write(child_->stdin_fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void PeerProcess::close_input() {
  if (child_) child_->close_stdin();
}

int PeerProcess::wait() {
  if (!child_) return -1;
  auto done = child_->wait();
  // Keeps the destructor from killing a process already waited for; a second wait gives -1.
  child_.reset();
  return done ? done->exit_code : -1;
}

}  // namespace vorlix::testsupport
