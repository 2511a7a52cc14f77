#include "launch_cmds.h"

#include <memory>
#include <mutex>

#include "account_services.h"
#include "context.h"
#include "launch_failure.h"
#include "extension_cmds.h"
#include "running_browsers.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/extensions/install.h"
#include "vorlix/launch/browser_launch.h"
#include "vorlix/launch/launch_params.h"
#include "vorlix/launch/preflight.h"
#include "vorlix/launch/results.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
namespace bl = vorlix::browser_launcher;
namespace ext = vorlix::extensions;

// The extension sync's records, shared by the command and the engine's callback.
struct ResultsSlot {
  std::mutex mutex;
  std::vector<ext::SyncExtensionResult> results;
};

bl::BrowserKind kind_of(const launch::LaunchParams& params) {
  if (auto kind = bl::BrowserKind::from_env_override()) return *kind;
  if (params.browser_kind) return bl::BrowserKind::from_str_with_fallback(*params.browser_kind);
  return bl::BrowserKind::vorlix_browser;
}

launch::ExtensionSyncCallback extension_callback(CallContext& ctx, const cloud_client::Settings& cloud,
                                                 const launch::LaunchParams& params,
                                                 std::shared_ptr<ResultsSlot> slot) {
  ext::SyncExtensionsParams sync{params.profile_id, params.api_base, params.api_token, params.installed_extensions};
  return [rt = ctx.rt, data = ctx.app.app_data_dir(), sync = std::move(sync), slot,
          progress = extension_progress_sender(ctx.app), settings = ext::TransferSettings::from_environment(cloud)](
             fs::path dir) -> boost::asio::awaitable<Result<std::vector<launch::ExtensionPair>>> {
    ext::InstallEnv env{data, progress, settings};
    auto results = co_await ext::sync_profile_extensions_in_environment(rt, std::move(env), sync, dir);
    if (!results) co_return std::unexpected(results.error());
    std::vector<launch::ExtensionPair> pairs;
    for (const auto& r : *results) {
      if (r.local_path) pairs.emplace_back(*r.local_path, r.chromium_extension_id);
    }
    std::lock_guard lock(slot->mutex);
    slot->results = std::move(*results);
    co_return pairs;
  };
}

// The DevTools ports of the browsers the app knows to be running.
std::vector<std::uint16_t> used_cdp_ports(const running_browsers::Table& running) {
  std::vector<std::uint16_t> ports;
  for (const auto& info : running.values()) ports.push_back(info.cdp_port);
  return ports;
}

}  // namespace

Result<fs::path> extension_dir(const shell::App& app) {
  auto resources = app.resource_dir();
  if (!resources) return fail("Failed to resolve resource dir: resource directory unavailable");
  const fs::path first = *resources / "extensions/vorlix-chrome-extension";
  std::error_code ec;
  if (fs::status(first, ec).type() != fs::file_type::not_found && !ec) return first;
  const fs::path second = *resources / "_up_/_up_/_up_/resources/extensions/vorlix-chrome-extension";
  if (fs::status(second, ec).type() != fs::file_type::not_found && !ec) return second;
  return fail("Extension directory not found at: " + first.string());
}

RecordReader launch_params_reader() {
  return [](const json::Json& value) -> Result<json::Json> {
    auto read = launch::LaunchParams::from_json(value);
    if (!read) return std::unexpected(read.error());
    return value;
  };
}

namespace {

using Step = launch::LaunchError::Step;
using Kind = launch::LaunchError::Kind;

// The cloud's check that the account may sign in, skipped for a temporary or manual
// launch and for an account whose browser already runs.
boost::asio::awaitable<launch::LaunchOutcome<void>> login_preflight(CallContext& ctx, const cloud_client::Settings& cloud,
                                                                    const launch::LaunchParams& params,
                                                                    std::string account) {
  if (params.temporary || params.manual_login) co_return launch::LaunchOutcome<void>{};
  auto running = [account] {
    auto entry = browser_registry::get_browser_state(account);
    return entry && browser_registry::is_pid_alive(entry->pid);
  };
  if (co_await runtime::on_blocking(ctx.rt.blocking, std::move(running))) co_return launch::LaunchOutcome<void>{};
  launch::PreflightSettings settings;
  settings.production = cloud.production;
  settings.ready = &ctx.services.launch.readiness;
  auto ready = co_await launch::ensure_login_ready(ctx.rt.blocking, params.api_base, params.api_token, account,
                                                   params.profile_id, std::move(settings));
  if (!ready) co_return std::unexpected(launch::LaunchError::of_preflight(std::move(ready.error())));
  co_return launch::LaunchOutcome<void>{};
}

launch::BrowserLaunchParams engine_params(const launch::LaunchParams& params, const std::string& account,
                                          fs::path user_data, std::vector<std::uint16_t> used_ports,
                                          const Result<fs::path>& app_extension) {
  launch::BrowserLaunchParams engine;
  engine.fingerprint = params.fingerprint_config;
  engine.profile_id = params.profile_id;
  engine.user_data_dir = std::move(user_data);
  engine.api_base = params.api_base;
  engine.api_token = params.api_token;
  engine.network_mode = params.network_mode.value_or("proxy");
  for (const auto& m : params.market_extensions) engine.extensions.emplace_back(m.dir, m.extension_id);
  engine.used_cdp_ports = std::move(used_ports);
  engine.launched_by = launch::kLauncherMarker;
  engine.account_id = account;
  engine.home_page_url = params.home_page_url;
  if (app_extension) engine.app_extension_dir = *app_extension;
  engine.proxy = params.proxy_config;
  engine.account_display_name = params.account_display_name;
  if (params.extension_sync) engine.extension_sync = launch::ExtensionSyncConfig::from_param(*params.extension_sync);
  engine.launch_session = params.launch_session;
  engine.url_policy = params.url_policy;
  engine.preferred_cdp_port = 9100;
  engine.temporary = params.temporary;
  engine.icon_mode = false;
  engine.lock_home_tab = params.lock_home_tab.value_or(false);
  engine.kind = kind_of(params);
  return engine;
}

launch::LaunchResult launch_result(const launch::BrowserLaunchResult& launched, ResultsSlot& slot) {
  launch::LaunchResult result;
  result.sync_warning = launched.sync_warning;
  {
    std::lock_guard lock(slot.mutex);
    result.extension_results = std::exchange(slot.results, {});
  }
  result.pid = launched.pid;
  result.user_data_dir = launched.user_data_dir;
  result.browser_path = launched.browser_path;
  result.session_id = launched.session_id;
  result.local_server_port = launched.local_server_port;
  result.local_server_token = launched.local_server_token;
  return result;
}

}  // namespace

boost::asio::awaitable<launch::LaunchOutcome<launch::LaunchResult>> launch_browser_with(CallContext ctx,
                                                                                        cloud_client::Settings cloud,
                                                                                        launch::LaunchParams params) {
  auto app_extension = extension_dir(ctx.app);
  auto data = ctx.app.app_data_dir();
  if (!data) co_return launch::launch_fail(Step::request, Kind::unavailable, "Failed to get data dir: " + data.error().message);
  const fs::path user_data =
      params.user_data_dir ? fs::path(*params.user_data_dir) : *data / "profiles" / params.profile_id;
  std::vector<std::uint16_t> used_ports = used_cdp_ports(ctx.services.running);

  if (!params.account_id || params.account_id->empty()) {
    co_return launch::launch_fail(Step::request, Kind::refused, "启动必须指定真实账号，不能使用环境 ID 代替");
  }
  const std::string account = *params.account_id;
  if (auto ready = co_await login_preflight(ctx, cloud, params, account); !ready) co_return std::unexpected(ready.error());

  auto engine = engine_params(params, account, user_data, std::move(used_ports), app_extension);
  auto slot = std::make_shared<ResultsSlot>();
  std::optional<launch::ExtensionSyncCallback> callback;
  if (!params.installed_extensions.empty()) callback = extension_callback(ctx, cloud, params, slot);

  launch::LaunchEnv env{ctx.rt};
  env.app_data_dir = *data;
  env.services = &ctx.services.launch;
  env.cloud = cloud;
  auto launched = co_await launch::launch_browser_with_extensions(std::move(env), std::move(engine),
                                                                  std::move(callback));
  if (!launched) co_return std::unexpected(launched.error());
  co_return launch_result(*launched, *slot);
}

TaskBody launch_browser(const cloud_client::Settings& cloud) {
  return [cloud](CallContext ctx) -> boost::asio::awaitable<Outcome> {
    auto read = launch::LaunchParams::from_json(*ctx.args.value("params"));
    if (!read) co_return Outcome::reject({FailureCode::invalid_argument, read.error().message});
    auto launching = launch_browser_with(ctx, cloud, std::move(*read));
    auto launched = co_await std::move(launching);
    if (!launched) co_return launch_rejection(launched.error());
    co_return Outcome::resolve(launched->to_json());
  };
}

}  // namespace vorlix::desktop
