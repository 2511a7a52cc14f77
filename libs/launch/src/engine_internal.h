#pragma once
// Pieces of the launch engine shared between its source files.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/access_policy/access_policy.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/process/command.h"

namespace vorlix::launch::detail {

// The running browser of the account, checked and reported from its registry entry.
boost::asio::awaitable<LaunchOutcome<BrowserLaunchResult>> reuse_running_browser(const LaunchEnv& env,
                                                                                 const BrowserLaunchParams& params,
                                                                                 browser_registry::BrowserState entry);

// Everything a started, registered browser's monitor takes over from the launch.
struct Handover {
  std::string account_id;
  std::uint32_t pid = 0;
  process::Child child;
  std::shared_ptr<sync_engine::Coordinator> coordinator;
  std::string session_id;
  std::optional<std::uint64_t> lease_seconds;
  cloud_client::Endpoint cloud;
  std::string api_token;
  std::string profile_id;
  account_claim::AccountRuntime runtime;
  cdp::BrowserInstance instance;
  std::filesystem::path user_data_dir;
  std::optional<ExtensionSyncConfig> extension_sync;
  std::optional<std::filesystem::path> temporary_dir;
  access_policy::AccountStatePolicy policy;
  std::unique_ptr<LocalServer> local_server;
};

// Registers the account's stop channel and starts the browser's monitor; returns at once.
void hand_over(const LaunchEnv& env, Handover handover);

}  // namespace vorlix::launch::detail
