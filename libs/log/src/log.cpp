/*
 * Filters finished lines against one process-wide threshold and sends them to standard output or
 * standard error, and also to a rotating file while a FileLog is open. Both loggers share one
 * distributing sink: FileLog::open attaches its file sink there and the destructor detaches it, so
 * write() needs no knowledge of files. The threshold and the loggers are built on first use, so no
 * setup call has to come before the first line.
 */
#include "vorlix/log/log.h"
#include "vorlix/log/file.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vorlix::log {
namespace {

// The match is exact and case-sensitive: "DEBUG" gives info, just as an unset variable does.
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

// The environment is read once, on the first call; after that only set_level changes the
// threshold.
std::atomic<Level>& current() {
  static std::atomic<Level> value{level_from_env()};
  return value;
}

// Two loggers with the bare message as their pattern, so a line reads exactly as
// the area wrote it; both also feed `file`, empty until a FileLog is open (adding and
// removing its sinks is safe while lines are written). Never destroyed: a line may be
// written while the process exits.
struct Loggers {
  Loggers()
      : file(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        out(new spdlog::logger("vorlix-out", {std::make_shared<spdlog::sinks::stdout_sink_mt>(), file})),
        err(new spdlog::logger("vorlix-err", {std::make_shared<spdlog::sinks::stderr_sink_mt>(), file})) {
    for (auto* logger : {out, err}) {
      // `file` has no child sinks yet, so this pattern does not reach the file's own, set in
      // open().
      logger->set_pattern("%v");
      // Filtering is left to write(); a higher level here would drop lines a second time.
      logger->set_level(spdlog::level::trace);
      logger->flush_on(spdlog::level::trace);
    }
  }
  std::shared_ptr<spdlog::sinks::dist_sink_mt> file;
  spdlog::logger* out;
  spdlog::logger* err;
};

Loggers& loggers() {
  static auto* value = new Loggers();
  return *value;
}

}  // namespace

struct FileLog::Impl {
  std::filesystem::path path;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
};

FileLog::FileLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLog::~FileLog() {
  if (!impl_ || !impl_->sink) return;
  // Detach first, so that no new line can arrive after the final flush.
  loggers().file->remove_sink(impl_->sink);
  impl_->sink->flush();
}

const std::filesystem::path& FileLog::path() const { return impl_->path; }

Result<std::unique_ptr<FileLog>> FileLog::open(const std::filesystem::path& file, FileLimits limits) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto folder = file.parent_path();
  // A bare name such as "app.log" has no parent path, hence nothing to create.
  if (!folder.empty()) {
    const bool made = fs::create_directories(folder, ec);
    if (ec) return fail(os_error_kind(ec.value()), "cannot create " + folder.string() + ": " + ec.message());
    if (made) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  spdlog::file_event_handlers handlers;
  // Each file, the first and every one a rotation starts, is the owner's alone.
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* f) {
    if (f != nullptr) (void)::fchmod(::fileno(f), S_IRUSR | S_IWUSR);
  };
  auto impl = std::make_unique<Impl>();
  impl->path = file;
  try {
    // The sink rejects a size of zero, so the limit is at least 1. `false` appends to an existing
    // file instead of rotating it at opening.
    impl->sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), std::max<std::size_t>(limits.max_bytes, 1), limits.max_files, false, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    return fail(Errc::io, e.what());
  }
  impl->sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %z [%l] %v");
  impl->sink->set_level(spdlog::level::trace);
  loggers().file->add_sink(impl->sink);
  return std::unique_ptr<FileLog>(new FileLog(std::move(impl)));
}

void set_level(Level level) { current().store(level); }
Level level() { return current().load(std::memory_order_relaxed); }

void write(Level level, std::string_view line) {
  // Relies on Level rising from debug to off: with a threshold of warn, info is dropped and error
  // passes.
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
