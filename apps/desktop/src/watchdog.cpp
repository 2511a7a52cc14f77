/*
 * Picks the watchdog switch and its pid out of the command line, and holds the process in a
 * blocking read loop on standard input.
 */
#include "watchdog.h"

#include <unistd.h>

#include <cerrno>

#include "vorlix/text/process_number.h"

namespace vorlix::desktop {

bool is_watchdog_mode(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == kWatchdogSwitch; }

std::optional<std::uint32_t> watchdog_pid(const std::vector<std::string>& args) {
  if (!is_watchdog_mode(args) || args.size() < 3) return std::nullopt;
  const std::string& text = args[2];
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  auto pid = text::parse_pid(text);
  // "1" parses but still gives nullopt; "2" is the lowest pid returned.
  if (!pid || *pid < 2) return std::nullopt;
  return pid;
}

void run_browser_watchdog(std::uint32_t) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    // A signal can interrupt the read while the input is still open, so it must not end the wait.
    if (n < 0 && errno == EINTR) continue;
    return;  // end of file, or a read that failed
  }
}

}  // namespace vorlix::desktop
