#pragma once
// The watcher of one account browser that the launch started as its own child, for
// the browser's whole life: it answers stop requests (kill and reap), keeps the cloud
// session and the runtime claim alive, keeps the account's state policy applied, and
// once the child has exited records and reports the exit, uploads the profile's
// extension data and removes the browser from the shared registry.
//
//   auto receiver = services.children.insert(account_id, pid);     // services.h
//   services.start_monitor(launch::BrowserMonitor{ ..., .stop_receiver = std::move(receiver), ... }, rt);
//
// The monitor owns the child: nothing else kills, reaps or polls it. Cloud calls and
// time go through `MonitorHooks` and `MonitorClock`, so tests can stand in for the
// cloud and run the 2 s / 30 s / 90 s timers in virtual time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/access_policy/access_policy.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/extension_upload.h"
#include "vorlix/launch/local_server.h"
#include "vorlix/launch/owned_children.h"
#include "vorlix/process/command.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::launch {

// Lifecycle reasons (browser-lifecycle.jsonl).
inline constexpr char kReasonExplicitClose[] = "explicit_close";
inline constexpr char kReasonRevokedRetained[] = "automation_revoked_browser_retained";
inline constexpr char kReasonRuntimeLeaseRejected[] = "runtime_lease_rejected";
inline constexpr char kReasonSession403[] = "browser_session_403";
inline constexpr char kReasonPolicyFetchFailed[] = "state_policy_fetch_failed: ";
inline constexpr char kReasonPolicyReconcileFailed[] = "state_policy_reconciliation_failed";
inline constexpr char kReasonConfirmationTimeout[] = "confirmation_timeout";
inline constexpr char kReasonProcessExited[] = "process_exited: ";

// Revoke reasons and the coordinator's temporary error.
inline constexpr char kConfirmationTimeoutRevoke[] = "后台确认超时，自动化与同步已停止，浏览器由用户关闭";
inline constexpr char kSession403Revoke[] = "浏览器会话授权失效，自动化与同步已停止，浏览器由用户关闭";
inline constexpr char kPolicyRetrying[] = "账号策略服务暂时不可用，正在重试";

// Monotonic time and waits, as the monitor sees them.
class MonitorClock {
 public:
  virtual ~MonitorClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits `d` on the caller's executor.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<MonitorClock> steady_monitor_clock();

// What the monitor asks of the world. `default_monitor_hooks()` fills the cloud, page
// and log calls with the product's own; the app's launch services (services.h) add
// the exit reporter, the login work and the children table. Tests replace members.
// Calls marked blocking run on the blocking pool.
struct MonitorHooks {
  // POST {base}/browser-sessions/{session id}/heartbeat with the bearer token, no body,
  // 10 s limit, no proxy: the reply's status, or an error when no reply came. Empty: no
  // HTTP client, so no cloud check runs.
  std::function<boost::asio::awaitable<Result<int>>(cloud_client::Endpoint cloud, std::string session_id,
                                                    std::string token)>
      session_heartbeat;
  std::function<boost::asio::awaitable<account_claim::SyncResult<json::Json>>(
      boost::asio::any_io_executor blocking, account_claim::AccountRuntime runtime, std::string token)>
      runtime_heartbeat;
  std::function<boost::asio::awaitable<access_policy::PolicyResult<access_policy::AccountStatePolicy>>(
      cloud_client::Endpoint cloud, std::string profile_id, std::string token)>
      fetch_policy;
  // The DevTools endpoint of the browser's page.
  std::function<boost::asio::awaitable<Result<std::string>>(boost::asio::any_io_executor blocking,
                                                            std::optional<cdp::BrowserInstance> instance)>
      page_ws;
  std::function<boost::asio::awaitable<Status>(boost::asio::any_io_executor blocking, std::string endpoint,
                                               access_policy::AccountStatePolicy policy)>
      reconcile;
  std::function<boost::asio::awaitable<Status>(boost::asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                               std::string api_token, std::string profile_id,
                                               std::filesystem::path user_data_dir, ExtensionSyncConfig config)>
      extension_archive;
  // Blocking: appends one lifecycle line; failures are ignored.
  std::function<void(std::string_view account_id, std::uint32_t pid, std::string_view reason)> record_event;
  // Blocking: writes the exit record and, with a token, reports the session's end.
  std::function<Status(std::string_view owner, std::string_view session_id, const cloud_client::Endpoint& cloud,
                       std::optional<std::string_view> token)>
      confirm_exit;
  // Stops the account's login assistance.
  std::function<void(std::string_view account_id)> cancel_login_assist;
  // The table holding the account's stop channel.
  OwnedChildren* children = nullptr;
  // How long the exit handling waits before the extension archive.
  std::chrono::milliseconds archive_delay{600};
};

MonitorHooks default_monitor_hooks();

// Writes a browser's exit record and, with a token, reports the session's end.
using ExitReporter = std::function<Status(std::string_view owner, std::string_view session_id,
                                          const cloud_client::Endpoint& cloud, std::optional<std::string_view> token)>;

// Everything the launch hands to the monitor; the monitor owns all of it.
struct BrowserMonitor {
  std::string account_id;
  std::uint32_t pid = 0;
  std::optional<process::Child> child;
  std::optional<StopReceiver> stop_receiver;
  std::shared_ptr<sync_engine::Coordinator> coordinator;
  std::string session_id;
  std::optional<std::uint64_t> lease_seconds;
  cloud_client::Endpoint cloud;  // the launch's API base and how it is reached
  std::string api_token;  // only for the extension archive upload
  std::string profile_id;
  account_claim::AccountRuntime runtime;
  std::optional<cdp::BrowserInstance> instance;
  std::filesystem::path user_data_dir;
  std::optional<ExtensionSyncConfig> extension_sync;
  std::optional<std::filesystem::path> temporary_dir;
  access_policy::AccountStatePolicy policy;
  // The launch's loopback server for the in-browser extension; stopped once the browser
  // is gone, since nothing else may use its token any more.
  std::shared_ptr<LocalServer> local_server;

  MonitorHooks hooks = default_monitor_hooks();
  std::shared_ptr<MonitorClock> clock = steady_monitor_clock();
};

// "exit status: 3", "signal: 9 (SIGKILL)": the platform's wording of how a child ended.
std::string exit_status_text(const process::Output& status);

// The confirmation window: min(lease, 90) s, 90 s without a lease.
std::chrono::seconds confirmation_window(std::optional<std::uint64_t> lease_seconds);

// The monitor itself; ends after the exit handling, or once the child's status cannot
// be read (then releasing what it holds and reporting the session's end). Runs on the
// caller's strand; blocking calls go to `rt.blocking`, the extension upload to
// `rt.waits`. Cancelled, it ends at its next wait and leaves the browser running.
boost::asio::awaitable<void> monitor_browser(BrowserMonitor monitor, runtime::RunTime rt);

}  // namespace vorlix::launch
