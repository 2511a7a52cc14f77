// Hand-over of a started browser to the monitor that watches it for its whole life.
#include "engine_internal.h"
#include "vorlix/launch/monitor.h"
#include "vorlix/launch/owned_children.h"
#include "vorlix/launch/services.h"

namespace vorlix::launch::detail {

void hand_over(const LaunchEnv& env, Handover h) {
  // The stop channel is registered before the monitor starts, replacing an older one.
  auto& services = *env.services;
  const std::string account = h.account_id;
  auto receiver = services.children.insert(account, h.pid);
  BrowserMonitor monitor;
  monitor.account_id = std::move(h.account_id);
  monitor.pid = h.pid;
  monitor.child.emplace(std::move(h.child));
  monitor.stop_receiver.emplace(std::move(receiver));
  monitor.coordinator = std::move(h.coordinator);
  monitor.session_id = std::move(h.session_id);
  monitor.lease_seconds = h.lease_seconds;
  monitor.cloud = std::move(h.cloud);
  monitor.api_token = std::move(h.api_token);
  monitor.profile_id = std::move(h.profile_id);
  monitor.runtime = std::move(h.runtime);
  monitor.instance = std::move(h.instance);
  monitor.user_data_dir = std::move(h.user_data_dir);
  monitor.extension_sync = std::move(h.extension_sync);
  monitor.temporary_dir = std::move(h.temporary_dir);
  monitor.policy = std::move(h.policy);
  monitor.local_server = std::shared_ptr<LocalServer>(std::move(h.local_server));
  // The app closing: the monitor never runs, the browser goes on without it.
  if (!services.start_monitor(std::move(monitor), env.rt)) {
    services.children.remove_if_pid(account, h.pid);
  }
}

}  // namespace vorlix::launch::detail
