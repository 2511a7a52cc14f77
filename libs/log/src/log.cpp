#include "vorlix/log/log.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vorlix::log {
namespace {

Level level_from_env() {
  const char* raw = std::getenv("VORLIX_LOG_LEVEL");
  if (raw == nullptr) return Level::info;
  const std::string value(raw);
  if (value == "debug") return Level::debug;
  if (value == "warn") return Level::warn;
  if (value == "error") return Level::error;
  if (value == "off") return Level::off;
  return Level::info;
}

std::atomic<Level>& current() {
  static std::atomic<Level> value{level_from_env()};
  return value;
}

// Two loggers with the bare message as their pattern, so a line reads exactly as
// the area wrote it. Never destroyed: a line may be written while the process exits.
struct Loggers {
  Loggers()
      : out(new spdlog::logger("vorlix-out", std::make_shared<spdlog::sinks::stdout_sink_mt>())),
        err(new spdlog::logger("vorlix-err", std::make_shared<spdlog::sinks::stderr_sink_mt>())) {
    for (auto* logger : {out, err}) {
      logger->set_pattern("%v");
      logger->set_level(spdlog::level::trace);
      logger->flush_on(spdlog::level::trace);
    }
  }
  spdlog::logger* out;
  spdlog::logger* err;
};

Loggers& loggers() {
  static auto* value = new Loggers();
  return *value;
}

}  // namespace

void set_level(Level level) { current().store(level); }
Level level() { return current().load(std::memory_order_relaxed); }

void write(Level level, std::string_view line) {
  if (level < current().load(std::memory_order_relaxed) || level == Level::off) return;
  auto& l = loggers();
  switch (level) {
    case Level::debug: l.err->debug(line); break;
    case Level::info: l.out->info(line); break;
    case Level::warn: l.err->warn(line); break;
    case Level::error: l.err->error(line); break;
    case Level::off: break;
  }
}

}  // namespace vorlix::log
