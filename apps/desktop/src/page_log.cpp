/*
 * Meters the page's log lines with a token bucket. An append refills the bucket by the time since
 * the previous one, then either spends a token and writes the line or counts it as dropped. The
 * mutex covers just the bucket's state; writing happens after it is released.
 */
#include "page_log.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorlix::desktop {

PageLog::PageLog(PageLogLimits limits, Clock clock)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tokens_(limits.burst),
      last_(clock_()) {}

std::optional<log::Level> PageLog::level_of(std::string_view text) {
  if (text == "debug") return log::Level::debug;
  if (text == "info") return log::Level::info;
  if (text == "warn") return log::Level::warn;
  if (text == "error") return log::Level::error;
  return std::nullopt;
}

Status PageLog::append(std::string_view level_text, std::string_view message) {
  const auto level = level_of(level_text);
  if (!level) return fail(fmt::format("unknown log level `{}`: expected debug, info, warn or error", level_text));
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    const std::chrono::duration<double> passed = now - last_;
    last_ = now;
    // With the default limits an empty bucket regains 1 token in 0.2 s (0.2 * 5), and a long pause
    // still stops at 50.
    tokens_ = std::min(limits_.burst, tokens_ + std::max(0.0, passed.count()) * limits_.per_second);
    if (tokens_ < 1) {
      ++dropped_;
      return {};
    }
    tokens_ -= 1;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) log::warn("[page] {} 条页面日志因过于频繁未记录", dropped);
  log::write(*level, "[page] " + log::foreign_line(message, limits_.line_bytes));
  return {};
}

}  // namespace vorlix::desktop
