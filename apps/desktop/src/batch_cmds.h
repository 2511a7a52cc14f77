#pragma once
// `execute_batch_accounts`: one fixed browser scenario over many seller accounts. Each
// account's browser is started through the agent launch, then the scenario's commands
// run on it through the desktop registry; at most `concurrency` (1 to 10) accounts are
// worked at once. The page follows the batch through "browser://task-progress" (one
// line per command) and "batch-progress" (the running totals after each account); the
// answer lists every account's result in the order they finished. The browsers stay
// open afterwards.
//
//   task_cmd("execute_batch_accounts", {...}, execute_batch_accounts(agents, registry));

#include <cstdint>
#include <memory>
#include <string>

#include "agent_launch.h"
#include "desktop_registry.h"
#include "dispatcher.h"
#include "vorlix/launch/launch_config.h"
#include "vorlix/launch/results.h"

namespace vorlix::desktop {

inline constexpr char kBatchProgressEvent[] = "batch-progress";
inline constexpr std::uint64_t kMaxBatchConcurrency = 10;
// The summary of an account whose scenario did not run.
inline constexpr char kBatchTaskFailed[] = "批量任务启动或执行失败";
// The error of an account whose work ended by an unexpected fault.
inline constexpr char kBatchTaskAborted[] = "批量任务异常结束";

// `concurrency` clamped to 1..10.
std::uint64_t batch_permits(std::uint64_t concurrency);

// How many accounts a batch works at once: the permits asked for, no more than there are
// accounts, nor than the processors the program may run on (at least one): an account's
// browser start and tool runs keep a core busy, and beyond the cores more of them at
// once only slow every start, past the tool's own limits on a small machine.
std::uint64_t batch_workers(std::uint64_t concurrency, std::size_t accounts, std::uint64_t processors);

// The launch configuration of a batch account: no fingerprint, proxy or user agent of
// its own, any port, and the account id as the profile (the cloud names the profile).
launch::LaunchConfig batch_launch_config(const std::string& account_id);

// The result of an account whose scenario did not run: a new task id (none when the
// system's random source fails), no logs, `error`.
launch::TaskResult batch_failure(const std::string& account_id, std::string error);

TaskBody execute_batch_accounts(std::shared_ptr<AgentLaunches> agents, std::shared_ptr<const DesktopRegistry> registry);

}  // namespace vorlix::desktop
