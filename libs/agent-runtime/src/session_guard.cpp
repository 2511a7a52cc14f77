/*
 * Keeps the shared runtime tied to the signed-in user: the user key bound to the runtime is
 * checked against the stored session credential, and a mismatch shuts the singleton down under the
 * spawn lock.
 */
#include "vorlix/agent_runtime/session_guard.h"

#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/session/ipc.h"

namespace vorlix::agent_runtime {

RuntimeStatus ensure_current_identity(std::string_view user_key) {
  auto view = session::ipc::read_session_credential();
  if (!view || view->logged_out || user_key.empty() || view->user_key != user_key) {
    return runtime_error(RuntimeErrc::other, std::string(kIdentityChanged));
  }
  return {};
}

RuntimeStatus reconcile_session_runtime(const StopLimits& limits) {
  auto lock = SpawnLock::try_acquire();
  if (!lock) return std::unexpected(lock.error());
  // Lock busy: leave the runtime alone.
  if (!*lock) return {};
  auto bound = read_bound_user_key();
  if (!bound || ensure_current_identity(*bound)) return {};
  return shutdown_singleton(limits);
}

}  // namespace vorlix::agent_runtime
