#pragma once
// What a registry shares with its coordinators: the task group their background work
// runs in, the owed claim ends and the registry's options. Held by a shared handle,
// so a coordinator kept by someone after its registry is gone still finds it (and
// finds the group closed).

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::sync_engine::detail {

struct RegistryCore {
  explicit RegistryCore(RegistryOptions o) : options(std::move(o)) {
    if (!options.clock) options.clock = runtime::system_wall_clock();
  }

  RegistryOptions options;
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();

  std::mutex owed_mutex;
  std::vector<UnsentEnd> owed;     // oldest first
  bool owed_file_read = false;     // the owed-ends file has been merged into `owed`
  std::atomic<bool> retrying{false};

  // Serialises the owed-ends file's read-modify-write (blocking callers only).
  std::mutex file_mutex;
};

// Adds an owed end, keeping at most kMaxOwedEnds (the oldest go first).
void add_owed(RegistryCore& core, UnsentEnd end);
// Blocking: merges the owed-ends file into memory once, then writes the list back.
void persist_owed(RegistryCore& core);
// Blocking: merges the owed-ends file into memory once.
void read_owed_file(RegistryCore& core);
// Sends every owed end once (see Registry::retry_unsent_ends).
boost::asio::awaitable<void> retry_owed(std::shared_ptr<RegistryCore> core, runtime::RunTime rt);
// Starts `retry_owed` in the core's task group unless one runs or nothing is owed
// (`even_if_empty`: also when the list in memory is empty, to read the file).
void retry_owed_soon(const std::shared_ptr<RegistryCore>& core, const runtime::RunTime& rt, bool even_if_empty);

}  // namespace vorlix::sync_engine::detail
