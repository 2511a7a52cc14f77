#pragma once
// The agent gateway commands: start (attach or spawn), status, endpoint, availability,
// the agents refresh, the store skills and the token refresh.

#include "commands.h"
#include "dispatcher.h"

namespace vorlix::desktop {

// The gateway start's phase, while `start_openclaw_runtime` runs: {"phase": "checking" |
// "downloading" | "starting"}; a gateway that ended while it started and is started
// again: {"phase": "retrying", "attempt": 2, "attempts": 3, "reason": "<how it ended>"}.
inline constexpr char kOpenclawPhaseEvent[] = "openclaw://start-phase";

// The core base of the skill and agent commands when no start named one:
// VORLIX_CORE_PUBLIC_BASE_URL, then VITE_VORLIX_CORE_URL, then "http://localhost:4200".
std::string store_core_base_url();

TaskBody start_openclaw_runtime(const CommandServices& services);
TaskBody get_openclaw_status(const CommandServices& services);
TaskBody get_openclaw_endpoint(const CommandServices& services);
TaskBody check_openclaw_available(const CommandServices& services);
TaskBody resync_openclaw_agents(const CommandServices& services);
TaskBody sync_openclaw_skills(const CommandServices& services);
TaskBody install_openclaw_skill(const CommandServices& services);
TaskBody uninstall_openclaw_skill();
TaskBody refresh_openclaw_jwt();

}  // namespace vorlix::desktop
