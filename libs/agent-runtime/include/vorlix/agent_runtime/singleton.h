#pragma once
// One gateway per user of the machine: the spawn lock, the port and token of a new
// gateway, the runtime files that let every process of the user find it, and stopping
// it by the pid it left behind.
//
// Runtime files (all in the runtime directory, read trimmed):
//   openclaw.lock     locked, never written or removed
//   openclaw.pid      the gateway's pid (leader of its own process group)
//   openclaw.port     its loopback port
//   openclaw.token    its token, mode 0600 from the moment it is created
//   openclaw.userkey  the user key it serves; kept when the gateway is stopped

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/agent_runtime/error.h"
#include "vorlix/files/unique_fd.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kFirstGatewayPort = 18789;
inline constexpr std::uint16_t kLastGatewayPort = 18899;  // inclusive

inline constexpr char kLockFile[] = "openclaw.lock";
inline constexpr char kPidFile[] = "openclaw.pid";
inline constexpr char kPortFile[] = "openclaw.port";
inline constexpr char kTokenFile[] = "openclaw.token";
inline constexpr char kUserKeyFile[] = "openclaw.userkey";

// The machine-wide right to spawn a gateway: an exclusive whole-file lock on
// openclaw.lock, taken without waiting. Each acquisition opens the file anew, so a
// second holder in the same process finds it busy too.
class SpawnLock {
 public:
  // The held lock; nothing when someone else holds it; Io when the runtime directory
  // or the lock file cannot be made.
  static RuntimeResult<std::optional<SpawnLock>> try_acquire();
  // The same in a given runtime directory.
  static RuntimeResult<std::optional<SpawnLock>> try_acquire_in(const fs::path& runtime_dir);

  SpawnLock(SpawnLock&&) noexcept = default;
  SpawnLock& operator=(SpawnLock&&) noexcept = default;

  // Unlocks now (also done when the lock goes).
  void release() { held_.reset(); }

 private:
  explicit SpawnLock(files::UniqueFd held) : held_(std::move(held)) {}
  files::UniqueFd held_;  // closing it drops the lock
};

// The first port of [first, last] that can be bound on 127.0.0.1 now; NoFreePort when
// none. The port is not kept: it is free again on return.
RuntimeResult<std::uint16_t> find_free_port(std::uint16_t first = kFirstGatewayPort,
                                            std::uint16_t last = kLastGatewayPort);

// 64 characters drawn uniformly from A-Z, a-z, 0-9 from the kernel's random source;
// `io` when the source fails.
RuntimeResult<std::string> generate_token();

// Trimmed, non-empty content of openclaw.userkey; nothing otherwise.
std::optional<std::string> read_bound_user_key();
// Writes openclaw.userkey (creating the directory); failures are ignored.
void write_bound_user_key(const fs::path& runtime_dir, std::string_view user_key);

// A file of the runtime directory read whole and trimmed; nothing when it is missing,
// unreadable or not UTF-8.
std::optional<std::string> read_runtime_file(const fs::path& file);
// A signed 32-bit decimal with an optional sign; nothing for anything else.
std::optional<std::int32_t> parse_pid(std::string_view trimmed);

// What a started gateway publishes once it is ready. The token file is created with
// mode 0600, so the token is never readable by others, not even for a moment; the pid
// goes last, so a reader that finds it also finds the rest.
struct PublishedGateway {
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
};
Status publish_runtime_files(const fs::path& runtime_dir, const PublishedGateway& gateway);

// How a gateway is stopped: SIGTERM to its group, then up to `clean_shutdown` for the
// group to end by itself (the gateway closes its channels and files), then SIGKILL.
struct StopLimits {
  std::chrono::milliseconds clean_shutdown{6000};
  std::chrono::milliseconds poll{50};
};

enum class StopOutcome {
  not_running,  // no such process (or only a zombie)
  not_gateway,  // the pid is alive but is not a gateway leading its own group: left alone
  stopped,      // the group ended after SIGTERM
  killed,       // the group was still there after the clean shutdown time: SIGKILL
};

// Whether `pid` is a gateway process as the spawn starts it: the leader of its own
// process group running the gateway program ("openclaw.mjs gateway" or the process
// name the gateway gives itself), run by this program's own user: a pid that names
// another user's process (a reused number) is never the gateway to stop.
bool is_gateway_process(pid_t pid);

// Whether the gateway `pid` outlived the app that started it: it is the gateway, and
// the app process its environment names (VORLIX_PARENT_PID) is gone. Nothing that
// cannot be read counts as an orphan.
bool is_orphan_gateway(pid_t pid);

// Stops the gateway `pid` and its process group. A pid of 1 or less is never
// signalled, nor a process that is no longer the gateway (the pid was reused).
StopOutcome stop_gateway_by_pid(pid_t pid, const StopLimits& limits = {});

// The signalling of a stop, for a group leader this process started itself and has not
// reaped (so its pid cannot have been reused): SIGTERM to the group, SIGKILL after the
// clean shutdown time.
StopOutcome stop_process_group(pid_t leader, const StopLimits& limits = {});

// Before a spawn: stops what an earlier gateway left running and removes its files
// (pid, port, token, user key). An unreadable pid file leaves everything; an unusable
// pid (not a number, 1 or less) removes only the pid file. Errors are ignored.
void cleanup_orphan_runtime(const fs::path& runtime_dir, const StopLimits& limits = {});

}  // namespace vorlix::agent_runtime
