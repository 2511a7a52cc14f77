#pragma once
// Watchdog mode: started as `vorlix-seller --vorlix-browser-watchdog <pid>`, the
// program never opens its window; it waits for its standard input to close and exits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::desktop {

inline constexpr char kWatchdogSwitch[] = "--vorlix-browser-watchdog";

// Whether the command line selects watchdog mode (the switch as the first argument).
bool is_watchdog_mode(const std::vector<std::string>& args);

// The pid to watch, when there is one worth waiting for (readable and at least 2).
std::optional<std::uint32_t> watchdog_pid(const std::vector<std::string>& args);

// Returns when standard input reaches end of file or fails; the pid plays no part.
void run_browser_watchdog(std::uint32_t pid);

}  // namespace vorlix::desktop
