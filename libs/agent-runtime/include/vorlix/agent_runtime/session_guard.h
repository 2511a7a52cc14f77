#pragma once
// Keeping the running gateway in the hands of the signed-in desktop user.

#include <string_view>

#include "vorlix/agent_runtime/error.h"
#include "vorlix/agent_runtime/singleton.h"

namespace vorlix::agent_runtime {

// Success when the desktop session is signed in and its user key equals `user_key`
// byte for byte; Other "OpenClaw session identity changed" otherwise (also for an
// empty key).
RuntimeStatus ensure_current_identity(std::string_view user_key);

// Run when the session's identity changes: with the spawn lock (never waited for: a
// spawn under way checks the identity itself), stops the gateway when the key it is
// bound to is no longer the signed-in one. Blocks while it stops.
RuntimeStatus reconcile_session_runtime(const StopLimits& limits = {});

}  // namespace vorlix::agent_runtime
