// vorlix-seller: the desktop workstation.

#include <string>
#include <vector>

#include "startup.h"
#include "watchdog.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (vorlix::desktop::is_watchdog_mode(args)) {
    if (auto pid = vorlix::desktop::watchdog_pid(args)) vorlix::desktop::run_browser_watchdog(*pid);
    return 0;
  }
  return vorlix::desktop::run(std::move(args));
}
