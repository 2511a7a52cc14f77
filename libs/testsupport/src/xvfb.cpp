#include "vorlix/testsupport/xvfb.h"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "environment.h"

namespace vorlix::testsupport {
namespace {

// Xvfb on a loaded two-core machine can take a few seconds to come up.
constexpr auto kXvfbStartDeadline = std::chrono::seconds(30);

// An authority file with one MIT-MAGIC-COOKIE-1 entry for any address and display
// number (family FamilyWild, empty address and number): the server loads every entry
// of the file it is given, and a client takes a wild entry for whatever display it
// opens, so the file can be written before the server has picked its number.
bool write_authority(const std::filesystem::path& file, std::string& error) {
  std::array<unsigned char, 16> cookie{};
  for (std::size_t got = 0; got < cookie.size();) {
    const ssize_t n = ::getrandom(cookie.data() + got, cookie.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "no random bytes for the display's cookie";
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string entry;
  auto counted = [&entry](std::string_view bytes) {
    entry.push_back(static_cast<char>(bytes.size() >> 8));
    entry.push_back(static_cast<char>(bytes.size() & 0xff));
    entry.append(bytes);
  };
  entry.append("\xff\xff", 2);  // FamilyWild
  counted("");                  // address
  counted("");                  // display number
  counted("MIT-MAGIC-COOKIE-1");
  counted(std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
  std::ofstream out(file, std::ios::binary);
  out << entry;
  if (!out.flush()) {
    error = "cannot write the display's cookie to " + file.string();
    return false;
  }
  return true;
}

// Reads the display number Xvfb writes once it accepts connections (-displayfd).
std::optional<std::string> read_display_number(int fd, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + kXvfbStartDeadline;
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

Xvfb::Xvfb(std::string screen) : old_display_(read_env("DISPLAY")), old_authority_(read_env("XAUTHORITY")) {
  if (!write_authority(authority(), error_)) return;
  // Not -terminate: that ends the server when the last client leaves, also a stranger
  // refused before this test's first client came. The server ends with the object, and
  // through the parent-death signal with the test process when that dies first; -noreset
  // keeps what the test's clients set up when none is connected for a moment.
  auto child = process::command("setpriv")
                   .args({"--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset",
                          "-auth", authority().string(), "-screen", "0", screen})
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
  ::setenv("XAUTHORITY", authority().c_str(), 1);
  // No accessibility bus runs here; without this GTK warns about it on every start.
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

Xvfb::~Xvfb() {
  if (server_) {
    (void)server_->kill(SIGTERM);
    (void)server_->wait();
  }
  restore_env("DISPLAY", old_display_);
  restore_env("XAUTHORITY", old_authority_);
}

std::expected<std::string, std::string> process_display(const std::string& screen) {
  struct Held {
    explicit Held(const std::string& s) : screen(s), server(s) {}
    std::string screen;
    Xvfb server;
  };
  static const Held held(screen);
  if (!held.server.ok()) return std::unexpected(held.server.error());
  if (held.screen != screen) {
    return std::unexpected("this test process already shows its windows on a " + held.screen + " screen (GTK keeps " +
                           "the first display it opens), not " + screen + ": run this case in a process of its own");
  }
  return held.server.display();
}

}  // namespace vorlix::testsupport
