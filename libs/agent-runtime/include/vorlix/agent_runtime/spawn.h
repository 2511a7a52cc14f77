#pragma once
// Starting the machine's one gateway for the signed-in user: earlier leftovers cleared,
// the user's agents, store skills and channels pulled from the cloud, openclaw.json
// written (0600: it holds the gateway token and channel secrets), history of the older
// layout backed up and converted (session_migration.h), channel plugins made
// present, then `node openclaw.mjs gateway` in its own process group with its
// environment, watched until it answers with its token; only then are its runtime files
// published. Called under the spawn lock (coordinator.h).
//
//   auto spawned = co_await spawn_runtime_impl(rt, opts, installed, llm, {});

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/channel_plugins.h"
#include "vorlix/agent_runtime/download.h"
#include "vorlix/agent_runtime/endpoint.h"
#include "vorlix/agent_runtime/health.h"
#include "vorlix/agent_runtime/runtime_config.h"
#include "vorlix/agent_runtime/session_migration.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/agent_runtime/step_error.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/process/command.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

// The gateway's own log, in the runtime directory's "logs" beside its captured output
// (the runtime rotates it by size).
inline constexpr char kGatewayLogFile[] = "openclaw-gateway.log";

struct SpawnOpts {
  std::string jwt;
  std::string core_base;  // the cloud core API base, as the front end names it
  std::string user_key;
  std::optional<std::string> enterprise_id;
};

// How a spawn reaches its peers and how long it waits; tests shorten the waits.
struct SpawnSettings {
  // Trust and proxy rule of the cloud core (the core base comes with each start).
  cloud_client::EndpointOptions core;
  // The ports the gateway may listen on, the first free one taken: the app's own range.
  std::uint16_t first_port = kFirstGatewayPort;
  std::uint16_t last_port = kLastGatewayPort;
  std::chrono::milliseconds early_exit_pause{1500};
  // The readiness wait; absent: 300 s for a keyed runtime, 30 s otherwise.
  std::optional<std::chrono::milliseconds> readiness_limit;
  std::chrono::milliseconds readiness_tick{250};
  // A gateway that ends before it answers is started again, up to this many starts in
  // all: on a busy machine the runtime gives up on its own start-up limits (a fixed few
  // seconds for its state database's first steps) and exits, and the next start on a
  // warmer machine meets them. A gateway that ends at once (a program or configuration
  // fault) is not started again.
  int start_attempts = 3;
  std::chrono::milliseconds retry_pause{2000};
  // A gateway that refuses to start until its state is repaired (the runtime's exit
  // status 78) gets its own repair (`openclaw doctor --fix`, in the gateway's
  // environment) once, within this limit, and one more start after it.
  std::chrono::milliseconds repair_limit{std::chrono::minutes(10)};
  HealthLimits health;
  StopLimits stop;
  PluginInstallSettings plugins;
  MigrationSettings migration;
};

struct SpawnedRuntime {
  OpenclawEndpoint endpoint;
  std::string token;
  // The gateway; dropping it stops nothing (shutdown_singleton does).
  process::Child child;
  pid_t pid = 0;
  std::uint16_t port = 0;
};

// A gateway start that is tried again: which start comes next, of how many, and why the
// last one ended (its exit and the last line it wrote to its error log).
struct StartRetry {
  int attempt = 0;   // the start about to be made, from 2
  int attempts = 0;  // the most starts there will be
  std::string reason;
  bool repairing = false;  // the runtime repairs its state before this start
};
// Called on the start's task, before each new start (before the repair, when one is made).
using StartRetryFn = std::function<void(const StartRetry&)>;

boost::asio::awaitable<StepResult<SpawnedRuntime>> spawn_runtime_impl(runtime::RunTime rt, SpawnOpts opts,
                                                                      InstalledRuntime installed,
                                                                      std::optional<EnterpriseDefaultLlm> default_llm,
                                                                      SpawnSettings settings = {},
                                                                      StartRetryFn on_retry = {});

// Why a gateway ended while it started, for the person waiting: how it ended (`ended`,
// with its exit status) and the last non-empty line of what it wrote (`log_text`), cut
// to at most `limit` bytes on a character boundary.
std::string ended_reason(std::string_view ended, std::string_view log_text, std::size_t limit = 400);

// "<home>/.local/bin" first, then the entries of `current_path` (empty ones kept);
// nothing when the home path itself holds a ":".
std::optional<std::string> path_with_user_cli(const fs::path& home, const std::optional<std::string>& current_path);

// Moves ~/.vorlix/.openclaw (the state of the time before per-user roots) to
// <user root>/.openclaw once, when the latter does not exist. Only logs.
void migrate_legacy_openclaw_if_needed(const fs::path& user_root);

// 300 s for a keyed runtime, 30 s otherwise.
StepResult<std::chrono::milliseconds> readiness_timeout(std::string_view version, const fs::path& openclaw_mjs);

// Whether `node --version` output (e.g. "v22.12.0") is at least 22.12.
bool node_version_supported(std::string_view reported);

// The variable that carries a provider's key ("openai" → "OPENAI_API_KEY"); none for
// a provider without one.
std::optional<std::string_view> provider_key_variable(std::string_view provider);

// The agents refresh while a gateway runs: the cloud's agents pulled again and the
// agents block of openclaw.json replaced (through "openclaw.json.tmp" and a rename).
// True when the file was rewritten.
boost::asio::awaitable<StepResult<bool>> resync_and_reload_agents(runtime::RunTime rt, cloud_client::Endpoint core,
                                                                  std::string jwt,
                                                                  std::optional<std::string> enterprise_id,
                                                                  fs::path user_root, fs::path agents_home);

}  // namespace vorlix::agent_runtime
