/*
 * Starts browser monitors with their default hooks and shuts down monitors, outputs and servers in
 * order. close() closes the first two; wait_idle gives them time to finish and only then closes
 * the servers.
 */
#include "vorlix/launch/services.h"

#include <algorithm>
#include <utility>

namespace vorlix::launch {

LaunchServices::LaunchServices(sync_engine::Registry& sync, LaunchWiring wiring)
    : sync_(sync), wiring_(std::move(wiring)) {}

// The wait's result is ignored: destruction goes on even if something is still running after ten
// seconds.
LaunchServices::~LaunchServices() {
  close();
  (void)wait_idle(std::chrono::seconds(10));
}

// The hooks keep a plain pointer to the registry, so it must outlive them.
SyncHooks cookie_sync_hooks(const sync_engine::Registry& registry) {
  const auto* sync = &registry;
  return SyncHooks{[sync](const std::string& profile_id) { return sync->owns_profile(profile_id); },
                   [sync](const std::string& profile_id) { sync->notify_profile(profile_id); }};
}

SyncHooks LaunchServices::sync_hooks() const { return cookie_sync_hooks(sync_); }

bool LaunchServices::start_monitor(BrowserMonitor monitor, const runtime::RunTime& rt) {
  auto& hooks = monitor.hooks;
  // Only empty hooks are filled, so a caller's own stay in force. This one points into this
  // object, which must outlive the monitor.
  if (!hooks.children) hooks.children = &children;
  if (!hooks.confirm_exit) hooks.confirm_exit = wiring_.confirm_exit;
  if (!hooks.cancel_login_assist) hooks.cancel_login_assist = wiring_.cancel_login_assist;
  return monitors_->spawn(rt.io, monitor_browser(std::move(monitor), rt));
}

void LaunchServices::close() {
  monitors_->close();
  outputs_->close();
}

bool LaunchServices::wait_idle(std::chrono::steady_clock::duration limit) {
  // One deadline covers all three waits: with a 10 s limit and monitors taking 7 s, outputs get at
  // most 3 s. Clamping at zero avoids a negative limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool monitors = monitors_->wait_idle(limit);
  const bool outputs = outputs_->wait_idle(std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  // Servers a monitor no longer stops (it did not end in time) are closed all the same:
  // their hooks must not outlive the sync they reach.
  servers_->close();
  // The server wait stands first in the && chain so that it runs even when monitors or outputs
  // timed out.
  return servers_->wait_idle(std::max<std::chrono::steady_clock::duration>(
             deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())) &&
         monitors && outputs;
}

}  // namespace vorlix::launch
