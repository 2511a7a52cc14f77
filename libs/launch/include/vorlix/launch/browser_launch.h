#pragma once
// The launch engine: one account's isolated browser, started and proven to be the
// app's own child, or the account's running browser handed back after it was checked.
//
//   launch::LaunchEnv env{rt};                        // app data directory, hooks, limits
//   env.services = &app_launch_services;              // services.h: children, start lock, monitors
//   auto result = co_await launch::launch_browser_with_extensions(env, std::move(params), std::move(sync));
//   if (!result) co_return std::unexpected(result.error());  // step, kind and the user's sentence (launch_error.h)
//
// A fresh launch runs: cloud browser session and its lease, the account's sync
// coordinator and runtime claim, the extension sync, the state policy gate, the
// per-launch local server and the profile preparation; then, under the app's start
// lock, the DevTools port, the switches, the spawn and the readiness wait; then
// the proof of ownership, the runtime binding, the policy in the browser, the cloud
// session restore, registration in state.json and the hand-over to the browser's
// monitor. Any failure undoes what the launch holds: the started browser is killed and
// reaped, the coordinator is failed and closed, a temporary profile is removed; the
// failure names the step that stopped the launch and keeps that step's own kind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/browser_launcher/kind.h"
#include "vorlix/browser_launcher/types.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/http/client.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/extension_upload.h"
#include "vorlix/launch/launch_error.h"
#include "vorlix/launch/local_server.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/waits.h"

namespace vorlix::launch {

// One extension to load: its directory and the browser's id for it when known.
using ExtensionPair = std::pair<std::string, std::optional<std::string>>;

struct BrowserLaunchParams {
  std::string account_id;
  std::string profile_id;  // "Profile_" + it names the browser's profile directory
  // Replaced by the engine for a new browser; reported as given when a running one is reused.
  std::filesystem::path user_data_dir;
  std::string api_base;
  std::string api_token;  // never printed
  std::string network_mode = "proxy";
  std::vector<ExtensionPair> extensions;
  std::vector<std::uint16_t> used_cdp_ports;
  std::string launched_by;
  std::optional<std::string> home_page_url;
  std::optional<std::filesystem::path> app_extension_dir;
  std::optional<std::string> binary_path;
  std::optional<browser_launcher::ProxyConfig> proxy;
  std::optional<std::string> account_display_name;
  std::optional<ExtensionSyncConfig> extension_sync;
  std::optional<json::Json> launch_session;
  std::optional<json::Json> url_policy;
  std::uint16_t preferred_cdp_port = 9100;
  bool temporary = false;
  bool icon_mode = false;
  bool lock_home_tab = false;
  std::optional<browser_launcher::FingerprintConfig> fingerprint;
  browser_launcher::BrowserKind kind = browser_launcher::BrowserKind::vorlix_browser;
};

struct BrowserLaunchResult {
  std::uint32_t pid = 0;
  std::uint16_t cdp_port = 0;
  std::string cdp_url;  // the browser-level DevTools WebSocket URL
  std::string user_data_dir;
  std::string browser_path;
  std::string session_id;
  std::uint16_t local_server_port = 0;
  std::string local_server_token;  // never printed
  std::optional<std::string> sync_warning;
};

// Called at most once, with the user-data directory, before a new browser starts:
// the extensions to load instead of the caller's, or the text that ends the launch.
using ExtensionSyncCallback =
    std::function<boost::asio::awaitable<Result<std::vector<ExtensionPair>>>(std::filesystem::path user_data_dir)>;

// The limits and seams of one launch; the product's values are the defaults.
struct LaunchTimings {
  // The whole wait for the new browser's DevTools port, and the pause between probes.
  std::chrono::milliseconds ready_limit{15000};
  std::chrono::milliseconds ready_retry{500};
  // Proxy probe: attempts, each connect's limit and the pause after a failed one.
  int proxy_attempts = 16;
  std::chrono::milliseconds proxy_connect{500};
  std::chrono::milliseconds proxy_pause{500};
  // Every browser-session request made under the start lock, whole exchange.
  std::chrono::milliseconds locked_request_limit{20000};
  // The browser-session requests before it (the session and its lease), likewise.
  std::chrono::milliseconds session_request_limit{20000};
  // Whether a DevTools port is free now; empty: a loopback listener can be bound there.
  // Tests stand in for another program that takes the port right after this check.
  std::function<bool(std::uint16_t)> port_free;
};

class LaunchServices;

struct LaunchEnv {
  runtime::RunTime rt;
  // The app data directory (com.vorlix.seller); empty: resolved from the environment.
  std::filesystem::path app_data_dir;
  // The app's launch services (services.h); required for a launch.
  LaunchServices* services = nullptr;
  // The local server's view of the account's sync; empty: the services' registry.
  SyncHooks hooks;
  LocalServerOptions local_server{};
  LaunchTimings timings{};
  // How the cloud is reached; the launch's API base is the request's `apiBase`.
  cloud_client::Settings cloud{};
};

boost::asio::awaitable<LaunchOutcome<BrowserLaunchResult>> launch_browser_with_extensions(
    LaunchEnv env, BrowserLaunchParams params, std::optional<ExtensionSyncCallback> sync = std::nullopt);

// GET http://127.0.0.1:{port}/json/version until a 2xx answer, within `limit`.
boost::asio::awaitable<bool> wait_for_cdp_ready(runtime::RunTime rt, std::uint16_t port,
                                                std::chrono::milliseconds limit = std::chrono::seconds(15),
                                                std::chrono::milliseconds retry = std::chrono::milliseconds(500));

// The same wait, keeping the answer that ended it (the browser's version reply), for a
// caller that reads the browser's endpoint from it; none when the wait ran out.
// With `heard`, a wake of it (the browser saying that its DevTools server listens) ends
// the pause before the next probe at once.
boost::asio::awaitable<std::optional<http::Response>> wait_for_cdp_reply(
    runtime::RunTime rt, std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(15),
    std::chrono::milliseconds retry = std::chrono::milliseconds(500), std::shared_ptr<runtime::Wakeup> heard = nullptr);

// True at once without a proxy or in "direct" mode; else whether a TCP connection to the
// proxy was made within the attempts. The launch goes on either way.
boost::asio::awaitable<bool> probe_proxy_ready(std::optional<browser_launcher::ProxyConfig> proxy,
                                               std::string network_mode, LaunchTimings timings = {});

}  // namespace vorlix::launch
