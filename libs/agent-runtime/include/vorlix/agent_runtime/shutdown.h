#pragma once
// Stopping the user's gateway when the app closes or the signed-in user changes.

#include "vorlix/agent_runtime/error.h"
#include "vorlix/agent_runtime/singleton.h"

namespace vorlix::agent_runtime {

// Stops the gateway named by openclaw.pid (when it is still the gateway) and removes
// the pid, port and token files; the user key stays. Io only when there is no runtime
// directory. Blocks while the gateway shuts down (at most `limits.clean_shutdown`).
RuntimeStatus shutdown_singleton(const StopLimits& limits = {});

}  // namespace vorlix::agent_runtime
