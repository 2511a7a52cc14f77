#pragma once
// What the launch engine keeps for as long as the app runs: the account browsers the
// app started and still owns (each watched by its monitor), the start lock that takes
// launches one at a time, the cache of passed login preflights, and the wiring to the
// account's sync and login work. The app builds one after its run time and closes it
// before the run time stops; nothing of it lives in a process-wide static.
//
//   launch::LaunchServices launch(sync_registry, {.confirm_exit = ..., .cancel_login_assist = ...});
//   launch::LaunchEnv env{rt};  env.services = &launch;
//   ...
//   launch.close();  launch.wait_idle(limit);     // monitors end; their browsers keep running

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "vorlix/runtime/waits.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/launch/local_server.h"
#include "vorlix/launch/monitor.h"
#include "vorlix/launch/owned_children.h"
#include "vorlix/launch/readiness.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::launch {

// What the app plugs into its launch services.
struct LaunchWiring {
  // Writes a browser's exit record and reports the session's end; empty: exits are
  // only logged as unreported.
  ExitReporter confirm_exit;
  // Stops the account's login work (assistant and automatic login).
  std::function<void(std::string_view account_id)> cancel_login_assist;
};

class LaunchServices {
 public:
  LaunchServices(sync_engine::Registry& sync, LaunchWiring wiring);
  // Closes and waits a while for the monitors to end.
  ~LaunchServices();
  LaunchServices(const LaunchServices&) = delete;
  LaunchServices& operator=(const LaunchServices&) = delete;

  sync_engine::Registry& sync() const { return sync_; }
  // The hooks of the local server over the account's cookie sync.
  SyncHooks sync_hooks() const;

  OwnedChildren children;
  // From port choice to registration, one launch at a time.
  runtime::AsyncMutex start_lock;
  ReadinessCache readiness;

  // Fills the monitor's app-side hooks (children table, exit reporter, login work)
  // where they are empty, and starts it in the monitors' group on a strand of
  // `rt.io`. False once closed: the monitor then never runs (its browser keeps going,
  // its stop channel closed).
  bool start_monitor(BrowserMonitor monitor, const runtime::RunTime& rt);
  std::size_t monitors_running() const { return monitors_->running(); }
  // The group the launches' local servers serve in (their hooks reach the sync).
  std::shared_ptr<runtime::TaskGroup> local_server_tasks() const { return servers_; }
  // The group that reads the started browsers' standard error, each for its browser's life.
  runtime::TaskGroup& browser_output_tasks() const { return *outputs_; }

  // In this order: cancels every monitor (each stops its browser's local server; the
  // browsers they watched keep running, their registry entries and claims stay for the
  // next start to find) and the reading of the browsers' output, waits for them, then
  // closes the local servers' connections and waits for those. Waiting is `wait_idle`'s;
  // `close` only starts the monitors' end.
  void close();
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  sync_engine::Registry& sync_;
  LaunchWiring wiring_;
  std::shared_ptr<runtime::TaskGroup> monitors_ = runtime::TaskGroup::create();
  std::shared_ptr<runtime::TaskGroup> servers_ = runtime::TaskGroup::create();
  std::shared_ptr<runtime::TaskGroup> outputs_ = runtime::TaskGroup::create();
};

}  // namespace vorlix::launch
