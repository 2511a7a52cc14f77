#pragma once
// The program's log lines. Each area keeps its bracketed tag in the text
// ("[download] ...", "[tray] ..."); the lines come out exactly as written, one per
// call: info on standard output, warnings and errors on standard error, debug only
// when the level allows it. Secrets are never passed here.
//
//   log::warn("[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段");
//   log::info("[migration] 已迁移扩展目录：{} → {}", from, to);

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorlix::log {

enum class Level { debug, info, warn, error, off };

// Lines below `level` are dropped. The default is info; VORLIX_LOG_LEVEL
// (debug, info, warn, error, off) sets it at start.
void set_level(Level level);
Level level();

void write(Level level, std::string_view line);

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (level() <= Level::debug) write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  if (level() <= Level::info) write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  if (level() <= Level::warn) write(Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  if (level() <= Level::error) write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorlix::log
