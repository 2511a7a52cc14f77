/*
 * Prepares a fake cloud for the gateway benchmarks, times a gateway started by itself, and reads
 * process and file times from the system. The process figures all rest on proc_stat_fields:
 * process_start uses it for one process, while all_processes applies it to the whole of /proc.
 * descendants_cpu and tree_cpu each take a fresh snapshot that way and follow parent links through
 * it. cpu_used then compares two maps taken at different moments. A lone start needs a runtime
 * that is already installed and a token that is not empty.
 */
#include "gateway_parts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "vorlix/agent_runtime/download.h"
#include "vorlix/agent_runtime/health.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/process/command.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/testsupport/archives.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/gateway_bundle.h"

namespace vorlix::bench {

namespace fs = std::filesystem;
namespace ar = agent_runtime;
namespace ts = testsupport;
using json::Json;

std::string serve_gateway_runtime(ts::FakeCloud& cloud, const fs::path& parts, const fs::path& work) {
  const auto bundle = work / "bundle.tar.gz";
  if (auto err = ts::write_gateway_bundle(parts, bundle); !err.empty()) return "bundle: " + err;
  auto read = files::read_all(bundle);
  if (!read) return "bundle: " + bundle.string() + " unreadable";
  // Shared ownership, because the download handler keeps the bytes after this function returns;
  // that is also why the bundle file can go at once.
  auto body = std::make_shared<std::string>(std::move(*read));
  fs::remove(bundle);
  // Digest and size come from the very bytes the handler below serves, so the manifest agrees with
  // the download whatever the bundle contains.
  cloud.on("GET", "/api/v1/platform/openclaw-runtime/ubuntu/manifest",
           ts::Reply::json(200, Json{{"platform", "ubuntu"},
                                     {"version", "2026.9.6"},
                                     {"downloadUrl", cloud.base() + "/runtime/openclaw.tar.gz"},
                                     {"sha256", ts::sha256_hex(*body)},
                                     {"sizeBytes", body->size()},
                                     {"archiveType", "tar.gz"}}
                                    .dump()));
  cloud.on("GET", "/runtime/openclaw.tar.gz", [body](const ts::Recorded& r) { return ts::Reply::ranged(r, *body); });
  cloud.on("GET", "/api/v1/openclaw/me/agents",
           ts::Reply::json(200, R"({"default":"a1","agents":[{"id":"a1","name":"Helper","workspace":{"soulMd":"Be brief."}}]})"));
  cloud.on("GET", "/api/v1/platform/openclaw/llm-config/default",
           ts::Reply::json(200, R"({"provider":"deepseek","model":"deepseek-chat"})"));
  return "";
}

std::optional<LoneStart> lone_gateway_start(const std::string& user_key, const std::string& token,
                                            const runtime::RunTime& rt) {
  auto installed = ar::latest_installed_runtime();
  auto root = ar::openclaw_user_root(user_key);
  auto port = ar::find_free_port();
  // Everything needed is checked before the spawn, so this return leaves no process behind.
  if (!installed || !root || !port || token.empty()) return std::nullopt;
  auto cmd = process::command(installed->first / "node");
  cmd.arg((installed->first / "openclaw.mjs").string()).arg("gateway");
  cmd.env("OPENCLAW_GATEWAY_PORT", std::to_string(*port)).env("OPENCLAW_GATEWAY_TOKEN", token);
  cmd.env("OPENCLAW_CONFIG_PATH", (*root / ".openclaw" / "openclaw.json").string())
      .env("OPENCLAW_STATE_DIR", (*root / ".openclaw" / "state").string());
  cmd.env("OPENCLAW_HOME", root->string());
  const auto logs = ar::vorlix_runtime_dir().value() / "logs";
  // A process group of its own lets the stop at the end reach the gateway's children by the
  // child's pid. The log names differ from the app's, so neither start overwrites the other's.
  cmd.stdout_to(logs / "openclaw-alone-stdout.log").stderr_to(logs / "openclaw-alone-stderr.log").new_process_group();
  const auto t0 = std::chrono::steady_clock::now();
  auto child = cmd.spawn();
  if (!child) return std::nullopt;
  // Stays empty if the gateway exits early or the ten minutes run out; both paths still go through
  // the stop and the wait below.
  std::optional<LoneStart> out;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10)) {
    if (auto ended = child->try_wait(); ended && *ended) break;
    auto outcome = ts::block_on(ar::probe_gateway(rt.blocking, *port, token, std::chrono::seconds(2)));
    if (outcome == ar::ProbeOutcome::healthy) {
      // The processor time must be read now, while the processes live: tree_cpu finds only what
      // /proc still lists.
      out = LoneStart{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), tree_cpu(child->pid())};
      break;
    }
    // Limits how often the gateway is probed; the measured time can be late by about this pause
    // plus one probe.
    ts::block_on(runtime::sleep_for(std::chrono::milliseconds(100)));
  }
  (void)ar::stop_process_group(child->pid(), {.clean_shutdown = std::chrono::seconds(60)});
  (void)child->wait();
  return out;
}

std::vector<std::string> proc_stat_fields(pid_t pid) {
  auto stat = files::read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return {};
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one is searched for. For "12 (a) b) S 1" the fields begin at S. Field n of the file is
  // therefore at index n - 3.
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return {};
  std::istringstream in(stat->substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(std::move(field));
  return fields;
}

// Keeps the nanoseconds, as far as the wall clock's duration can hold them; empty when the file
// cannot be examined.
std::optional<std::chrono::system_clock::time_point> modified(const fs::path& file) {
  using Wall = std::chrono::system_clock;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Wall::time_point(std::chrono::duration_cast<Wall::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Turns a start counted from boot into wall time by way of the process's age. With 100 ticks a
// second, an uptime of 1000 s and a start at tick 99000, the process began 990 s after boot, so 10
// s before now.
std::optional<std::chrono::system_clock::time_point> process_start(pid_t pid) {
  using Wall = std::chrono::system_clock;
  const auto now = Wall::now();
  // The file holds two numbers; the conversion below stops at the space and takes the first, the
  // seconds since boot.
  auto uptime = files::read_all("/proc/uptime");
  const auto fields = proc_stat_fields(pid);
  if (fields.size() < 20 || !uptime) return std::nullopt;
  // Its start in clock ticks after boot (field 22) set against the time since boot now.
  const double since_boot_now = std::stod(*uptime);
  const double started_after_boot = std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto ago = std::chrono::duration<double>(since_boot_now - started_after_boot);
  return now - std::chrono::duration_cast<Wall::duration>(ago);
}

namespace {

struct ProcEntry {
  pid_t parent = 0;
  bool zombie = false;
  double cpu = 0;
};

// The snapshot is not atomic: a process that ends between the listing and the read gives no fields
// and is left out.
std::map<pid_t, ProcEntry> all_processes() {
  std::map<pid_t, ProcEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (const dirent* entry = ::readdir(dir.get())) {
    // Names that are not numbers, such as "self", convert to 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const auto fields = proc_stat_fields(pid);
    if (fields.size() < 13) continue;
    // State (3), parent (4), user and system time (14, 15) in clock ticks.
    out[pid] = ProcEntry{static_cast<pid_t>(std::atoi(fields[1].c_str())), fields[0] == "Z",
                         (std::stod(fields[11]) + std::stod(fields[12])) / tick};
  }
  return out;
}

// Climbs from `pid` through its parents and is true for `root` itself as well. The climb ends at
// process 1 or at a parent absent from the snapshot. The limit of 64 steps ends it even if pids
// reused during the listing form a loop.
bool below(const std::map<pid_t, ProcEntry>& all, pid_t pid, pid_t root) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    auto it = all.find(pid);
    if (it == all.end()) return false;
    pid = it->second.parent;
  }
  return false;
}

}  // namespace

std::map<pid_t, double> descendants_cpu(pid_t root, pid_t excluded) {
  const auto all = all_processes();
  std::map<pid_t, double> out;
  for (const auto& [pid, entry] : all) {
    if (pid == root || entry.zombie || !below(all, pid, root)) continue;
    // An excluded process is below itself, so it drops out with its subtree; the default of 0
    // excludes nothing.
    if (excluded > 0 && below(all, pid, excluded)) continue;
    out[pid] = entry.cpu;
  }
  return out;
}

double tree_cpu(pid_t pid) {
  const auto all = all_processes();
  double sum = 0;
  for (const auto& [p, entry] : all) {
    if (!entry.zombie && below(all, p, pid)) sum += entry.cpu;
  }
  return sum;
}

// From {10: 2.0, 11: 5.0} to {10: 3.5, 12: 0.5} the result is 1.5 + 0.5 = 2.0: process 11 has
// ended and adds nothing. A drop, as when a pid was reused, counts as 0 rather than reducing the
// sum.
double cpu_used(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double sum = 0;
  for (const auto& [pid, cpu] : after) {
    auto was = before.find(pid);
    sum += was == before.end() ? cpu : std::max(0.0, cpu - was->second);
  }
  return sum;
}

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2, 10} gives (2 + 3) / 2 = 2.5,
// and an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace vorlix::bench
