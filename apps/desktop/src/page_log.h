#pragma once
// The page's own log lines, written into the app's log beside the native ones. The page
// is outside input: each line is bounded, made one line and cleared of secrets
// (log::foreign_line), and a page that reports in a loop cannot fill the log: past a
// burst, lines are counted and dropped until the budget refills, and the next line kept
// says how many were dropped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"
#include "vorlix/log/file.h"
#include "vorlix/log/log.h"

namespace vorlix::desktop {

struct PageLogLimits {
  std::size_t line_bytes = 2000;  // one report; longer ones are cut
  double burst = 50;              // lines at once
  double per_second = 5;          // lines the budget regains each second
};

// The budget for the page's lines; managed state of the app, shared by every window.
class PageLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PageLog(PageLogLimits limits = {}, Clock clock = {});

  // Writes the line at `level` ("debug", "info", "warn" or "error") unless the budget is
  // spent; an unknown level is an error and writes nothing.
  Status append(std::string_view level, std::string_view message);

  // "debug", "info", "warn" or "error"; anything else: none.
  static std::optional<log::Level> level_of(std::string_view text);

 private:
  PageLogLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
  std::size_t dropped_ = 0;
};

}  // namespace vorlix::desktop
