#include "vorlix/launch/services.h"

#include <utility>

namespace vorlix::launch {

LaunchServices::LaunchServices(sync_engine::Registry& sync, LaunchWiring wiring)
    : sync_(sync), wiring_(std::move(wiring)) {}

LaunchServices::~LaunchServices() {
  close();
  (void)wait_idle(std::chrono::seconds(10));
}

SyncHooks cookie_sync_hooks(const sync_engine::Registry& registry) {
  const auto* sync = &registry;
  return SyncHooks{[sync](const std::string& profile_id) { return sync->owns_profile(profile_id); },
                   [sync](const std::string& profile_id) { sync->notify_profile(profile_id); }};
}

SyncHooks LaunchServices::sync_hooks() const { return cookie_sync_hooks(sync_); }

bool LaunchServices::start_monitor(BrowserMonitor monitor, const runtime::RunTime& rt) {
  auto& hooks = monitor.hooks;
  if (!hooks.children) hooks.children = &children;
  if (!hooks.confirm_exit) hooks.confirm_exit = wiring_.confirm_exit;
  if (!hooks.cancel_login_assist) hooks.cancel_login_assist = wiring_.cancel_login_assist;
  return monitors_->spawn(rt.io, monitor_browser(std::move(monitor), rt));
}

void LaunchServices::close() { monitors_->close(); }

bool LaunchServices::wait_idle(std::chrono::steady_clock::duration limit) { return monitors_->wait_idle(limit); }

}  // namespace vorlix::launch
