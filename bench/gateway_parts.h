#pragma once
// What the agent gateway benchmarks share: a loopback cloud that serves the runtime bundle
// (made from the pinned packages) and the cloud's agents and model settings, the gateway
// started alone on the installed runtime (`node openclaw.mjs gateway`, as the app would
// run it, on the user's configuration and state), and what /proc tells of processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/runtime/runtime.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::bench {

// Serves on `cloud` the runtime's manifest and bundle (made in `work` from the packages
// under `parts`), the user's agents and the default model settings. Empty on success,
// else what went wrong.
std::string serve_gateway_runtime(testsupport::FakeCloud& cloud, const std::filesystem::path& parts,
                                  const std::filesystem::path& work);

// The gateway alone on the newest installed runtime, with the configuration and state
// under the root of `user_key` and `token` as its token: seconds from the spawn until it
// accepts that token (nothing when it never did), and the processor seconds it used by
// then. It is stopped and reaped before this returns.
struct LoneStart {
  double seconds = 0;
  double cpu = 0;
};
std::optional<LoneStart> lone_gateway_start(const std::string& user_key, const std::string& token,
                                            const runtime::RunTime& rt);

// The fields of /proc/<pid>/stat after the command name (the first is the state, field 3);
// empty when the process is gone.
std::vector<std::string> proc_stat_fields(pid_t pid);

// When a file was last written, on the wall clock.
std::optional<std::chrono::system_clock::time_point> modified(const std::filesystem::path& file);

// When a process started, on the wall clock.
std::optional<std::chrono::system_clock::time_point> process_start(pid_t pid);

// The live processes below `root` (not `root` itself) and their processor seconds (user
// and system, without children that ended), skipping the subtree of `excluded` and zombies.
std::map<pid_t, double> descendants_cpu(pid_t root, pid_t excluded = 0);
// The processor seconds of `pid` and its live descendants.
double tree_cpu(pid_t pid);
// The processor seconds the processes of `after` used since `before` (a new one counts whole).
double cpu_used(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after);

// The median; the mean of the middle two for an even count.
double median(std::vector<double> values);

}  // namespace vorlix::bench
