#include "watchdog.h"

#include <unistd.h>

#include <cerrno>

namespace vorlix::desktop {

std::optional<std::uint32_t> parse_watchdog_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_watchdog_mode(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == kWatchdogSwitch; }

std::optional<std::uint32_t> watchdog_pid(const std::vector<std::string>& args) {
  if (!is_watchdog_mode(args) || args.size() < 3) return std::nullopt;
  const std::string& text = args[2];
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  auto pid = parse_watchdog_pid(text);
  if (!pid || *pid < 2) return std::nullopt;
  return pid;
}

void run_browser_watchdog(std::uint32_t) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // end of file, or a read that failed
  }
}

}  // namespace vorlix::desktop
