#pragma once
// Ending up with a healthy gateway for the signed-in user: attach to one that serves
// this user, or install and spawn one under the machine-wide spawn lock, or wait for the
// process that holds the lock to finish its spawn.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/download.h"
#include "vorlix/agent_runtime/error.h"
#include "vorlix/agent_runtime/spawn.h"

namespace vorlix::agent_runtime {

struct CoordinatorSettings {
  SpawnSettings spawn;
  // The install's own settings; its core endpoint and token are the start's.
  InstallOptions install;
  std::chrono::milliseconds spawn_limit{std::chrono::seconds(1800)};
  int attach_attempts = 30;
  std::chrono::milliseconds attach_pause{500};
  HealthLimits attach_health;
};

// Attached: the endpoint of a gateway another process (or an earlier start) runs.
using RuntimeAcquired = std::variant<SpawnedRuntime, OpenclawEndpoint>;

// What a start is doing, as the person waiting for it is shown: looking for a running
// gateway and the installed runtime, downloading and unpacking the runtime (only when it
// is not installed), starting the gateway and waiting until it answers.
enum class StartPhase { checking, downloading, starting };
std::string_view phase_name(StartPhase phase);  // "checking", "downloading", "starting"
// Called on the start's task or the blocking pool, each phase once, in order.
using StartPhaseFn = std::function<void(StartPhase)>;

// `on_retry`: a gateway that ended while it started is started again (spawn.h).
boost::asio::awaitable<RuntimeResult<RuntimeAcquired>> attach_or_spawn(runtime::RunTime rt, SpawnOpts opts,
                                                                       CoordinatorSettings settings = {},
                                                                       StartPhaseFn on_phase = {},
                                                                       StartRetryFn on_retry = {});

// The organisation's default model: GET <core>[/api/v1]/platform/openclaw/llm-config/default
// within 5 s; nothing (logged) on any problem.
boost::asio::awaitable<std::optional<EnterpriseDefaultLlm>> fetch_enterprise_default_llm(cloud_client::Endpoint core,
                                                                                       std::string jwt);

}  // namespace vorlix::agent_runtime
