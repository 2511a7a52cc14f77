#include "vorlix/testsupport/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vorlix::testsupport {
namespace {

// Xvfb on a loaded two-core machine can take a few seconds to come up.
constexpr auto kStartDeadline = std::chrono::seconds(30);

// Reads the display number Xvfb writes once it accepts connections (-displayfd).
std::optional<std::string> read_display_number(int fd, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "Xvfb did not report a display in time";
      return std::nullopt;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      error = "Xvfb ended before reporting a display";
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

Xvfb::Xvfb(std::string screen) {
  if (const char* display = std::getenv("DISPLAY")) old_display_ = display;
  // -terminate: the server also ends when its last client goes, so a test process that
  // dies without running destructors does not leave it behind.
  auto child = process::command("Xvfb")
                   .args({"-displayfd", "1", "-nolisten", "tcp", "-terminate", "-screen", "0", screen})
                   .stdout_(process::Stdio::piped)
                   .stderr_(process::Stdio::null)
                   .spawn();
  if (!child) {
    error_ = "Xvfb did not start: " + child.error().message;
    return;
  }
  server_.emplace(std::move(*child));
  auto number = read_display_number(server_->stdout_fd(), error_);
  if (!number) return;
  display_ = ":" + *number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  // No accessibility bus runs here; without this GTK warns about it on every start.
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

Xvfb::~Xvfb() {
  if (server_) {
    (void)server_->kill(SIGTERM);
    (void)server_->wait();
  }
  if (old_display_) {
    ::setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace vorlix::testsupport
