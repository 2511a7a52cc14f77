/*
 * Manages the gateway process that the runtime directory describes: who may start it, where its
 * details are published and how it is stopped. A file lock admits one spawner at a time, helpers
 * supply a free port and a token, and the pid, port and token files are published for later
 * readers. Stopping runs from the pid file through parsing and a check in /proc to signals for the
 * whole process group. That check matters because a pid file can outlive its process and the
 * number can be reused.
 */
#include "vorlix/agent_runtime/singleton.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorlix/agent_runtime/paths.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/log/log.h"
#include "vorlix/text/process_number.h"
#include "vorlix/text/utf8.h"
#include "vorlix/text/white_space.h"
#include "vorlix/uuid/random.h"
#include "sys_text.h"

namespace vorlix::agent_runtime {

RuntimeResult<std::optional<SpawnLock>> SpawnLock::try_acquire() {
  auto dir = vorlix_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return try_acquire_in(*dir);
}

RuntimeResult<std::optional<SpawnLock>> SpawnLock::try_acquire_in(const fs::path& runtime_dir) {
  if (int err = detail::make_dirs(runtime_dir); err != 0) return runtime_error(RuntimeErrc::io, detail::sys_text(err));
  // The lock belongs to the open file and ends when its last descriptor closes. O_CLOEXEC keeps
  // programs started later from inheriting it.
  files::UniqueFd fd(::open((runtime_dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return runtime_error(RuntimeErrc::io, detail::sys_text(errno));
  // Held elsewhere or any other locking failure: busy, and the file is closed.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::optional<SpawnLock>();
  return std::optional<SpawnLock>(SpawnLock(std::move(fd)));
}

RuntimeResult<std::uint16_t> find_free_port(std::uint16_t first, std::uint16_t last) {
  // The counter is wider than the port type, so a `last` of 65535 ends the loop where a 16-bit
  // counter would wrap to 0.
  for (unsigned port = first; port <= last; ++port) {
    files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return runtime_error(RuntimeErrc::no_free_port);
}

// A byte shifted right by two gives 0 to 63. Byte 247 gives 61, the final '9', while 248 to 255
// give 62 or 63 and are dropped. A round yields at most 64 characters, so the outer loop draws
// again until 64 are filled.
RuntimeResult<std::string> generate_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(64);
  while (out.size() < 64) {
    std::array<unsigned char, 64> drawn{};
    if (auto filled = uuid::fill_random(drawn); !filled) {
      return runtime_error(RuntimeErrc::io, fmt::format("random source: {}", filled.error().message()));
    }
    for (unsigned char value : drawn) {
      const unsigned index = value >> 2;  // the top six bits
      if (index >= 62) continue;          // rejected, so every character is equally likely
      if (out.size() < 64) out.push_back(kAlphabet[index]);
    }
  }
  return out;
}

std::optional<std::string> read_runtime_file(const fs::path& file) {
  auto bytes = files::read_all(file);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return std::string(text::trim(*bytes));
}

std::optional<std::int32_t> parse_pid(std::string_view trimmed) {
  bool negative = false;
  if (trimmed.starts_with('+') || trimmed.starts_with('-')) {
    negative = trimmed.front() == '-';
    trimmed.remove_prefix(1);
  }
  // from_chars accepts a minus sign itself, so this digit check is what refuses "+-5" or "--5".
  if (trimmed.empty() || !(trimmed.front() >= '0' && trimmed.front() <= '9')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> read_bound_user_key() {
  auto dir = vorlix_runtime_dir();
  if (!dir) return std::nullopt;
  auto key = read_runtime_file(*dir / kUserKeyFile);
  if (!key || key->empty()) return std::nullopt;
  return key;
}

void write_bound_user_key(const fs::path& runtime_dir, std::string_view user_key) {
  (void)detail::make_dirs(runtime_dir);
  (void)files::write_in_place(runtime_dir / kUserKeyFile, user_key, 0644);
}

// The pid file is written last, so a new pid appears only once the matching token and port are in
// place.
Status publish_runtime_files(const fs::path& runtime_dir, const PublishedGateway& gateway) {
  if (int err = detail::make_dirs(runtime_dir); err != 0) return fail(detail::sys_text(err));
  // A token file left with wider bits by anything earlier is replaced, never reused.
  (void)files::remove_file(runtime_dir / kTokenFile);
  files::AtomicWrite secret{.mode = 0600, .sync = false};
  if (auto w = files::write_atomic(runtime_dir / kTokenFile, gateway.token, secret); !w) return w;
  files::AtomicWrite plain{.mode = 0644, .sync = false};
  if (auto w = files::write_atomic(runtime_dir / kPortFile, std::to_string(gateway.port), plain); !w) return w;
  return files::write_atomic(runtime_dir / kPidFile, std::to_string(gateway.pid), plain);
}

namespace {

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
};

// The state and process group from /proc/<pid>/stat; nothing when it is gone.
std::optional<ProcStat> proc_stat(pid_t pid) {
  auto text = files::read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // "pid (comm) S ppid pgrp ...": the name may hold spaces and parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcStat out;
  // For "42 (a) b) S 1 40 ..." the last ')' is the one found; the state 'S' stands two past it,
  // then come parent 1 and group 40.
  out.state = (*text)[close + 2];
  const char* p = text->data() + close + 3;
  const char* end = text->data() + text->size();
  int ppid = 0;
  auto r = std::from_chars(p + 1, end, ppid);
  if (r.ec != std::errc()) return std::nullopt;
  int pgrp = 0;
  if (std::from_chars(r.ptr + 1, end, pgrp).ec != std::errc()) return std::nullopt;
  out.pgrp = pgrp;
  return out;
}

bool running(pid_t pid) {
  auto st = proc_stat(pid);
  return st && st->state != 'Z' && st->state != 'X';
}

// Whether any process of group `pgid` still runs (zombies waiting for their parent do not).
bool group_running(pid_t pgid) {
  // A zombie still answers kill, so success does not prove that anything runs and /proc is
  // scanned. Only ESRCH settles the matter early.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* dir = ::opendir("/proc");
  // Without /proc the group is taken as running, which makes stop_process_group wait and then
  // kill.
  if (!dir) return true;
  bool found = false;
  while (auto* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    if (std::from_chars(name, name + std::strlen(name), pid).ec != std::errc() || pid <= 0) continue;
    if (auto st = proc_stat(pid); st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> args;
  auto text = files::read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace

// Guards against signalling a reused pid. The process must have our effective uid, lead its own
// group and look like a gateway on its command line. Leading the group matters because
// stop_process_group signals the group with this number. Anything unreadable counts as no.
bool is_gateway_process(pid_t pid) {
  if (pid <= 1) return false;
  struct stat owner {};
  const auto proc_dir = fs::path("/proc") / std::to_string(pid);
  if (::stat(proc_dir.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return false;
  auto st = proc_stat(pid);
  if (!st || st->pgrp != pid) return false;
  const auto args = command_line(pid);
  if (args.empty()) return false;
  // Once running, the gateway names itself; before that it is "<node> .../openclaw.mjs gateway".
  if (args.front().starts_with("openclaw-gateway")) return true;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (fs::path(args[i]).filename() == "openclaw.mjs" && args[i + 1] == "gateway") return true;
  }
  return false;
}

// Tells whether the gateway outlived the process recorded in its environment. A missing,
// unreadable or invalid parent entry gives false, so doubt does not make it an orphan.
bool is_orphan_gateway(pid_t pid) {
  if (!is_gateway_process(pid)) return false;
  auto environ = files::read_all_within(fs::path("/proc") / std::to_string(pid) / "environ", 1u << 20);
  if (!environ || !*environ) return false;
  constexpr std::string_view kParent = "VORLIX_PARENT_PID=";
  std::string_view rest = **environ;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const auto item = rest.substr(0, nul);
    if (item.starts_with(kParent)) {
      auto parent = parse_pid(item.substr(kParent.size()));
      if (!parent || *parent <= 1) return false;
      return !running(*parent);
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

StopOutcome stop_gateway_by_pid(pid_t pid, const StopLimits& limits) {
  // kill succeeds for a zombie, so running() is asked as well.
  if (pid <= 1 || ::kill(pid, 0) != 0 || !running(pid)) return StopOutcome::not_running;
  if (!is_gateway_process(pid)) {
    log::warn("[openclaw] pid {} is no longer the gateway; not signalled", pid);
    return StopOutcome::not_gateway;
  }
  return stop_process_group(pid, limits);
}

// Expects the caller to have confirmed that `pid` leads the gateway's group, as only the range is
// checked here. Values of 1 or less are refused because kill(-1) reaches every process we may
// signal and kill(0) our own group. `killed` is returned right after SIGKILL is sent, without
// waiting for the processes to vanish.
StopOutcome stop_process_group(pid_t pid, const StopLimits& limits) {
  if (pid <= 1) return StopOutcome::not_running;
  ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limits.clean_shutdown;
  while (group_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      return StopOutcome::killed;
    }
    std::this_thread::sleep_for(limits.poll);
  }
  return StopOutcome::stopped;
}

// A missing or unreadable pid file leaves everything as it is, and an unusable pid removes only
// that file. Otherwise all four files go, even if the process was not signalled; unlike
// shutdown_singleton, this includes the bound user key.
void cleanup_orphan_runtime(const fs::path& runtime_dir, const StopLimits& limits) {
  auto text = read_runtime_file(runtime_dir / kPidFile);
  if (!text) return;
  auto pid = parse_pid(*text);
  if (!pid || *pid <= 1) {
    (void)files::remove_file(runtime_dir / kPidFile);
    return;
  }
  stop_gateway_by_pid(*pid, limits);
  for (const char* name : {kPidFile, kPortFile, kTokenFile, kUserKeyFile}) (void)files::remove_file(runtime_dir / name);
}

}  // namespace vorlix::agent_runtime
