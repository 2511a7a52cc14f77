#include "vorlix/log/log.h"
#include "vorlix/log/file.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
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
// the area wrote it; both also feed `file`, empty until a FileLog is open (adding and
// removing its sinks is safe while lines are written). Never destroyed: a line may be
// written while the process exits.
struct Loggers {
  Loggers()
      : file(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        out(new spdlog::logger("vorlix-out", {std::make_shared<spdlog::sinks::stdout_sink_mt>(), file})),
        err(new spdlog::logger("vorlix-err", {std::make_shared<spdlog::sinks::stderr_sink_mt>(), file})) {
    for (auto* logger : {out, err}) {
      logger->set_pattern("%v");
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

constexpr std::string_view kSecret = "***";

// A value given to a secret's name ("token=…", "password: …", "\"accessToken\":\"…\""):
// up to a blank, a quote or a separator.
const std::regex& named_secret() {
  static const std::regex re(
      R"re(\b((?:access|refresh|id|api|auth|session|csrf)?[_-]?token|password|passwd|pwd|authorization|)re"
      R"re((?:client[_-]?)?secret|api[_-]?key|otp|totp)("?\s*[:=]\s*"?)([^\s"',;&}\]]+))re",
      std::regex::icase | std::regex::ECMAScript);
  return re;
}

// A cookie header or field: everything up to the end of its quoted value or line.
const std::regex& cookie_value() {
  static const std::regex re(R"re(\b((?:set-)?cookies?)("?\s*[:=]\s*"?)([^"\n]+))re", std::regex::icase);
  return re;
}

const std::regex& bearer_value() {
  static const std::regex re(R"re(\b(bearer)(\s+)([^\s"',;]+))re", std::regex::icase);
  return re;
}

const std::regex& jwt() {
  static const std::regex re(R"re(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)re");
  return re;
}

// The cut falls before a UTF-8 continuation byte never.
std::size_t char_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

struct FileLog::Impl {
  std::filesystem::path path;
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
};

FileLog::FileLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileLog::~FileLog() {
  if (!impl_ || !impl_->sink) return;
  loggers().file->remove_sink(impl_->sink);
  impl_->sink->flush();
}

const std::filesystem::path& FileLog::path() const { return impl_->path; }

std::expected<std::unique_ptr<FileLog>, std::string> FileLog::open(const std::filesystem::path& file,
                                                                   FileLimits limits) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto folder = file.parent_path();
  if (!folder.empty()) {
    const bool made = fs::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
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
    impl->sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), std::max<std::size_t>(limits.max_bytes, 1), limits.max_files, false, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string(e.what()));
  }
  impl->sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %z [%l] %v");
  impl->sink->set_level(spdlog::level::trace);
  loggers().file->add_sink(impl->sink);
  return std::unique_ptr<FileLog>(new FileLog(std::move(impl)));
}

std::string foreign_line(std::string_view text, std::size_t max_bytes) {
  std::string line;
  bool cut = false;
  if (text.size() > max_bytes) {
    text = text.substr(0, char_boundary(text, max_bytes));
    cut = true;
  }
  line.reserve(text.size() + 3);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    line.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  line = std::regex_replace(line, jwt(), std::string(kSecret));
  line = std::regex_replace(line, bearer_value(), "$1$2" + std::string(kSecret));
  line = std::regex_replace(line, cookie_value(), "$1$2" + std::string(kSecret));
  line = std::regex_replace(line, named_secret(), "$1$2" + std::string(kSecret));
  if (cut) line += "…";
  return line;
}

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
