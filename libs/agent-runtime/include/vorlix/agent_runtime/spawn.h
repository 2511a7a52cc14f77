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
  std::chrono::milliseconds early_exit_pause{1500};
  // The readiness wait; absent: 300 s for a keyed runtime, 30 s otherwise.
  std::optional<std::chrono::milliseconds> readiness_limit;
  std::chrono::milliseconds readiness_tick{250};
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

boost::asio::awaitable<StepResult<SpawnedRuntime>> spawn_runtime_impl(runtime::RunTime rt, SpawnOpts opts,
                                                                      InstalledRuntime installed,
                                                                      std::optional<EnterpriseDefaultLlm> default_llm,
                                                                      SpawnSettings settings = {});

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
