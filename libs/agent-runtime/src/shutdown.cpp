/*
 * Stops the gateway named in the pid file, then removes the pid, port and token files whatever the
 * stop returned; the user key file stays.
 */
#include "vorlix/agent_runtime/shutdown.h"

#include "vorlix/agent_runtime/paths.h"
#include "vorlix/files/files.h"

namespace vorlix::agent_runtime {

RuntimeStatus shutdown_singleton(const StopLimits& limits) {
  auto dir = vorlix_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto text = read_runtime_file(*dir / kPidFile)) {
    if (auto pid = parse_pid(*text); pid && *pid > 1) stop_gateway_by_pid(*pid, limits);
  }
  for (const char* name : {kPidFile, kPortFile, kTokenFile}) (void)files::remove_file(*dir / name);
  return {};
}

}  // namespace vorlix::agent_runtime
