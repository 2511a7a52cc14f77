#pragma once
// Pieces of the launch engine shared between its source files.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/browser_launcher/kind.h"
#include "vorlix/browser_launcher/launcher.h"
#include "vorlix/browser_launcher/spec.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/access_policy/access_policy.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/process/command.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/runtime/waits.h"

namespace vorlix::launch::detail {

// The running browser of the account, checked and reported from its registry entry.
boost::asio::awaitable<LaunchOutcome<BrowserLaunchResult>> reuse_running_browser(const LaunchEnv& env,
                                                                                 const BrowserLaunchParams& params,
                                                                                 browser_registry::BrowserState entry);

// The spawned browser until its monitor takes it: killed and reaped when dropped.
struct StartingBrowser {
  std::optional<process::Child> child;
  StartingBrowser() = default;
  StartingBrowser(const StartingBrowser&) = delete;
  StartingBrowser& operator=(const StartingBrowser&) = delete;
  ~StartingBrowser() { kill(); }
  void kill();
};

// The browser to start: its kind, the launcher that knows its switches, its executable.
struct BrowserBinary {
  browser_launcher::BrowserKind kind;
  std::unique_ptr<browser_launcher::BrowserLauncher> launcher;
  std::filesystem::path path;
};

// The DevTools port of the next start, the ports the launch leaves alone and the check
// that finds a port free.
struct PortChoice {
  std::vector<std::uint16_t> avoided;
  browser_registry::PortProbe probe;
  std::uint16_t port = 0;
};

// The browser proven to be the launch's child, on the port it answers on.
struct StartedBrowser {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  cdp::BrowserInstance instance;
  Status owned;  // the account directory still the claim's own, checked beside the proof
};

// Spawns the browser with `spec` on `ports.port` (the coordinator learns each port it
// starts on) and proves that the browser answering there is this child; `starting`
// holds the child until its monitor takes it. Another program's browser on the port
// moves the start to the next free one, a few times.
boost::asio::awaitable<LaunchOutcome<StartedBrowser>> start_browser(
    const LaunchEnv& env, const BrowserLaunchParams& p, const BrowserBinary& binary, browser_launcher::LaunchSpec spec,
    const access_policy::AccountStatePolicy& policy, PortChoice ports, const account_claim::AccountRuntime& claim,
    sync_engine::Coordinator& co, StartingBrowser& starting);

// Reads a started Chromium's standard error (`fd`, taken and closed when the reading
// ends) in `tasks` on `io` until the stream ends, which it does when the browser and the
// processes it started are gone: each line goes on to this program's standard error
// without waiting (dropped and counted when nobody drains it; cut when very long), and
// the browser's words that its DevTools server listens on `port`, wherever they stand in
// the stream, wake `heard`. False, with `fd` closed, when the group takes no more tasks.
bool read_browser_output(runtime::TaskGroup& tasks, const boost::asio::any_io_executor& io, int fd,
                         std::uint16_t port, std::shared_ptr<runtime::Wakeup> heard);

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
