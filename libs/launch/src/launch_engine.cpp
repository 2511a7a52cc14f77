// The launch of one account browser, from the cloud session to the hand-over to its
// monitor. Guards undo each step when a later one fails or the caller drops the launch.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "engine_internal.h"
#include "vorlix/browser_launcher/factory.h"
#include "vorlix/browser_launcher/spec.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/lifecycle.h"
#include "vorlix/cdp/session.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/json/member.h"
#include "vorlix/launch/results.h"
#include "vorlix/launch/services.h"
#include "vorlix/launch/session_restore.h"
#include "vorlix/paths/paths.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace reg = vorlix::browser_registry;
namespace bl = vorlix::browser_launcher;
using access_policy::AccountStatePolicy;
using Step = LaunchError::Step;
using Kind = LaunchError::Kind;
using detail::BrowserBinary;
using detail::PortChoice;
using detail::StartedBrowser;
using detail::StartingBrowser;

// The coordinator's token refused: the sign-in the launch runs under is gone, changed or stale.
std::unexpected<LaunchError> token_refused(const session::TokenRefused& refused) {
  return std::unexpected(LaunchError::of_token(Step::claim, refused));
}

constexpr char kLocalWarning[] = "浏览器已打开，云同步暂停；本地会话已保留，可继续使用";

// Removes a temporary profile when the launch does not hand it to a monitor.
struct TemporaryProfileCleanup {
  std::optional<fs::path> path;
  TemporaryProfileCleanup() = default;
  TemporaryProfileCleanup(const TemporaryProfileCleanup&) = delete;
  TemporaryProfileCleanup& operator=(const TemporaryProfileCleanup&) = delete;
  ~TemporaryProfileCleanup() {
    if (!path) return;
    std::error_code ec;
    fs::remove_all(*path, ec);
  }
};

// Directories made by the launch are the user's alone.
Status make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (fs::exists(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return {};
}

struct SessionReply {
  json::Json value;
  std::string id;
  std::optional<std::uint64_t> lease_seconds;
};

// The browser-session calls go through the system's proxy settings, as the launch's
// other downloads do; each has a limit.
cloud_client::Call session_call(cloud_client::Call call, const std::string& token, std::chrono::milliseconds limit) {
  call.proxy = cloud_client::ProxyRule::system;
  return std::move(call).with_bearer(token).with_limit(limit);
}

asio::awaitable<LaunchOutcome<SessionReply>> browser_session(const LaunchEnv& env,
                                                             const cloud_client::Endpoint& cloud,
                                                             const BrowserLaunchParams& p) {
  SessionReply out;
  if (p.launch_session) {
    const auto& s = *p.launch_session;
    if (json::text_member(s, "id").value_or("").empty()) {
      co_return launch_fail(Step::session, Kind::lease_missing, "启动租约缺失");
    }
    out.value = s;
  } else {
    auto request = session_call(
        cloud_client::Call::post({"browser-sessions"})
            .with_json_text(json::Json{{"profileId", p.profile_id}, {"leaseProtocol", true}}.dump()),
        p.api_token, env.timings.session_request_limit);
    auto answer = co_await cloud_client::async_send(cloud, std::move(request));
    if (!answer) {
      const auto& e = answer.error();
      if (e.status != 0) co_return std::unexpected(LaunchError::of_cloud(Step::session, e, "Session 创建失败: " + e.detail));
      if (e.kind == cloud_client::CloudErrc::too_large) {
        co_return std::unexpected(LaunchError::of_cloud(Step::session, e, "Session 响应解析失败: " + e.detail));
      }
      co_return std::unexpected(LaunchError::of_cloud(Step::session, e, "无法连接 Seller API: " + e.detail));
    }
    auto parsed = answer->json();
    if (!parsed) {
      auto failure = LaunchError::of_cloud(Step::session, parsed.error(), "Session 响应解析失败: " + parsed.error().detail);
      failure.kind = Kind::bad_reply;
      co_return std::unexpected(std::move(failure));
    }
    out.value = std::move(*parsed);
  }
  if (auto id = json::text_member(out.value, "id")) out.id = std::move(*id);
  out.lease_seconds = json::u64_member(out.value, "leaseSeconds");
  co_return out;
}

// POST …/browser-sessions/{id}/heartbeat: nothing on a 2xx answer. A cloud that refused
// it no longer grants the lease (`refused`); one that did not answer leaves it unchecked.
// `refused` and `unanswered` are the two sentences for the step that renews it.
asio::awaitable<LaunchStatus> session_heartbeat(const cloud_client::Endpoint& cloud, const std::string& id,
                                                const std::string& token, std::chrono::milliseconds limit,
                                                std::string unanswered, std::string refused) {
  auto request = session_call(cloud_client::Call::post({"browser-sessions", id, "heartbeat"}), token, limit);
  auto answer = co_await cloud_client::async_send(cloud, std::move(request));
  if (answer) co_return LaunchStatus{};
  const auto& e = answer.error();
  auto failure = LaunchError::of_cloud(Step::session, e, e.status != 0 ? std::move(refused) : std::move(unanswered));
  failure.kind = e.status != 0 ? Kind::lease_expired : Kind::lease_unverified;
  co_return std::unexpected(std::move(failure));
}

void prepare_home_profile(const fs::path& user_data, const std::string& profile_id) {
  std::error_code ec;
  const fs::path profile = user_data / ("Profile_" + profile_id);
  (void)make_private_dirs(profile);
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) fs::remove(user_data / name, ec);
  for (const char* name : {"Current Session", "Current Tabs", "Last Session", "Last Tabs"}) {
    fs::remove(profile / name, ec);
  }
}

// What a launch holds until the hand-over, declared in the order its steps make it, so
// a launch that stops early (or is dropped by its caller) undoes it from the last: the
// starting browser is killed, the start lock released, the local server stopped, the
// coordinator closed, and the temporary profile removed last.
struct LaunchHold {
  TemporaryProfileCleanup temporary_profile;
  std::optional<sync_engine::LaunchGuard> coordinator;
  std::unique_ptr<LocalServer> local_server;
  std::optional<runtime::AsyncMutex::Guard> start_lock;
  StartingBrowser browser;
};

// The launch's services, and the hooks and data directory every later step uses.
LaunchStatus take_services(LaunchEnv& env) {
  if (!env.services) return launch_fail(Step::request, Kind::unavailable, "启动服务不可用");
  if (!env.hooks.owns_profile || !env.hooks.notify_profile) env.hooks = env.services->sync_hooks();
  if (env.app_data_dir.empty()) {
    auto dir = paths::app_data_dir();
    if (!dir) return launch_fail(Step::request, Kind::unavailable, dir.error().message);
    env.app_data_dir = *dir;
  }
  return {};
}

// 1. Temporary profile: under the app's own data directory, never a shared temp one;
// `cleanup` removes it unless a monitor takes it.
LaunchStatus choose_temporary_profile(const fs::path& app_data_dir, BrowserLaunchParams& p,
                                      TemporaryProfileCleanup& cleanup) {
  if (!p.temporary) return {};
  // A name from a weak random source could be guessed and taken beforehand.
  auto name = uuid::random_uuid();
  if (!name) return launch_fail(Step::profile, Kind::unavailable, "创建 user-data-dir 失败: 系统随机数不可用");
  p.user_data_dir = app_data_dir / "temporary-profiles" / ("vorlix-temp-" + *name);
  p.app_extension_dir.reset();
  p.extensions.clear();
  p.extension_sync.reset();
  cleanup.path = p.user_data_dir;
  return {};
}

// 2. A browser of the account that still runs is reused, never started twice.
asio::awaitable<std::optional<LaunchOutcome<BrowserLaunchResult>>> reuse_running_browser(
    const LaunchEnv& env, const BrowserLaunchParams& p) {
  auto registry_check = [account = p.account_id] {
    (void)reg::clean_dead_browsers();
    auto entry = reg::get_browser_state(account);
    if (entry && !reg::is_pid_alive(entry->pid)) entry.reset();
    return entry;
  };
  auto running = co_await runtime::on_blocking(env.rt.blocking, std::move(registry_check));
  if (!running) co_return std::nullopt;
  if (p.temporary) co_return launch_fail(Step::reuse, Kind::already_running, "请先关闭当前浏览器，再启动临时模式");
  co_return co_await detail::reuse_running_browser(env, p, std::move(*running));
}

// 3-4. Cloud browser session and its lease.
asio::awaitable<LaunchOutcome<SessionReply>> open_session(const LaunchEnv& env, const cloud_client::Endpoint& cloud,
                                                          const BrowserLaunchParams& p) {
  auto session = co_await browser_session(env, cloud, p);
  if (!session) co_return std::unexpected(session.error());
  if (session->lease_seconds) {
    auto beat = co_await session_heartbeat(cloud, session->id, p.api_token, env.timings.session_request_limit,
                                           "无法验证启动租约", "启动租约已失效，请重新启动");
    if (!beat) co_return std::unexpected(std::move(beat.error()));
  }
  co_return std::move(session);
}

// 6. Runtime claim (ids that name directories are checked first); 7. the account
// directory is the user-data directory of a lasting profile; 8. the coordinator
// follows the claim.
asio::awaitable<LaunchOutcome<account_claim::AccountRuntime>> claim_runtime(const LaunchEnv& env,
                                                                            const cloud_client::Endpoint& cloud,
                                                                            sync_engine::Coordinator& co,
                                                                            BrowserLaunchParams& p) {
  if (!account_claim::valid_identifier(p.account_id) || !account_claim::valid_identifier(p.profile_id)) {
    co_return launch_fail(Step::claim, Kind::refused, "账号环境标识无效");
  }
  const auto blocking = env.rt.blocking;
  auto device = [dir = env.app_data_dir] { return account_claim::device_id(dir); };
  auto device_id = co_await runtime::on_blocking(blocking, std::move(device));
  if (!device_id) co_return launch_fail(Step::claim, Kind::unavailable, device_id.error().message);
  auto acquired = co_await account_claim::AccountRuntime::acquire(blocking, cloud, p.api_token, p.account_id,
                                                                p.profile_id, *device_id);
  if (!acquired) co_return std::unexpected(LaunchError::of_claim(Step::claim, acquired.error()));
  if (!p.temporary) {
    auto make = [claim = *acquired, root = env.app_data_dir] { return claim.make_directory(root); };
    auto dir = co_await runtime::on_blocking(blocking, std::move(make));
    if (!dir) co_return launch_fail(Step::profile, Kind::unavailable, dir.error().message);
    acquired->directory = *dir;
    p.user_data_dir = *dir;
  }
  co.bind_runtime(*acquired);
  co.start_heartbeat();
  co_return std::move(*acquired);
}

// 9. Extension sync, once; 10. the profile's directories; 11. the state policy gate.
asio::awaitable<LaunchStatus> prepare_profile(const LaunchEnv& env, const cloud_client::Endpoint& cloud,
                                              std::optional<ExtensionSyncCallback>& sync, BrowserLaunchParams& p) {
  if (!p.temporary && sync && *sync) {
    auto callback = std::move(*sync);
    sync.reset();
    auto pairs = co_await callback(p.user_data_dir);
    if (!pairs) co_return launch_fail(Step::profile, Kind::extensions, pairs.error().message);
    p.extensions = std::move(*pairs);
  }
  auto make_dirs = [dir = p.user_data_dir] { return make_private_dirs(dir); };
  if (auto made = co_await runtime::on_blocking(env.rt.blocking, std::move(make_dirs)); !made) {
    co_return launch_fail(Step::profile, Kind::unavailable, "创建 user-data-dir 失败: " + made.error().message);
  }
  if (auto gate = co_await access_policy::fetch_state_policy(cloud, p.profile_id, p.api_token); !gate) {
    co_return std::unexpected(LaunchError::of_policy(Step::policy, gate.error()));
  }
  co_return LaunchStatus{};
}

// 12. The local server for the app's extension in this browser: its connections run
// in the services' group, closed with them before the sync goes.
LaunchOutcome<std::unique_ptr<LocalServer>> open_local_server(const LaunchEnv& env, LaunchServices& services,
                                                              const cloud_client::Endpoint& cloud,
                                                              const BrowserLaunchParams& p) {
  auto server_options = env.local_server;
  if (!server_options.tasks) server_options.tasks = services.local_server_tasks();
  auto server = start_local_server(env.rt, p.profile_id, p.api_token, cloud, env.hooks, std::move(server_options));
  if (!server) return launch_fail(Step::profile, Kind::local_server, server.error().message);
  return std::move(*server);
}

// 13. A home page starts from a profile without the last session's tabs.
asio::awaitable<void> clear_last_session(const LaunchEnv& env, const BrowserLaunchParams& p) {
  if (!p.home_page_url || p.home_page_url->empty()) co_return;
  auto prepare = [dir = p.user_data_dir, profile = p.profile_id] { prepare_home_profile(dir, profile); };
  co_await runtime::on_blocking(env.rt.blocking, std::move(prepare));
}

// Kind, launcher and binary before the start lock: a download must never hold up
// every other account's launch.
asio::awaitable<LaunchOutcome<BrowserBinary>> find_binary(const LaunchEnv& env, const cloud_client::Endpoint& cloud,
                                                          const BrowserLaunchParams& p) {
  BrowserBinary out{.kind = bl::BrowserKind::from_env_override().value_or(p.kind), .launcher = nullptr, .path = {}};
  out.launcher = bl::pick_launcher(out.kind, p.icon_mode);
  if (p.binary_path) {
    out.path = *p.binary_path;
    co_return std::move(out);
  }
  auto ensure = [l = std::shared_ptr<bl::BrowserLauncher>(std::move(out.launcher)), root = env.app_data_dir, cloud,
                 token = p.api_token]() {
    return std::pair(l->ensure_binary(root, cloud, token, [](std::uint64_t, std::uint64_t) {}), l);
  };
  auto found = co_await runtime::on_blocking(env.rt.blocking, std::move(ensure));
  if (!found.first) co_return launch_fail(Step::profile, Kind::binary, found.first.error().message);
  out.path = *found.first;
  out.launcher = bl::pick_launcher(out.kind, p.icon_mode);
  co_return std::move(out);
}

LaunchOutcome<PortChoice> choose_port(const LaunchEnv& env, const BrowserLaunchParams& p) {
  PortChoice out{.avoided = p.used_cdp_ports,
                 .probe = env.timings.port_free ? reg::PortProbe(env.timings.port_free) : reg::is_port_free};
  auto port = reg::allocate_cdp_port_from_list(out.avoided, p.preferred_cdp_port, out.probe);
  if (!port) return launch_fail(Step::process, Kind::no_port, "没有可用 CDP 端口（9100-9999 均已占用）");
  out.port = *port;
  return out;
}

// What the browser is started with; the DevTools port is set again for each start.
bl::LaunchSpec launch_spec(const BrowserLaunchParams& p, std::uint16_t port, const LocalServer& server) {
  bl::LaunchSpec spec;
  if (p.fingerprint) {
    spec.fingerprint = *p.fingerprint;
    spec.fingerprint->screen_resolution.reset();  // the browser keeps the host display's size
  }
  spec.user_data_dir = p.user_data_dir;
  spec.profile_id = p.profile_id;
  spec.cdp_port = port;
  spec.proxy = p.proxy;
  spec.network_mode = p.network_mode;
  spec.system_extension_path = p.app_extension_dir;
  for (const auto& pair : p.extensions) spec.market_extensions.push_back({pair.first, pair.second});
  spec.local_server = bl::LocalServer{server.port(), server.token()};
  spec.badge_text = p.account_display_name;
  spec.url_policy = p.url_policy;
  spec.lock_first_tab = p.lock_home_tab;
  return spec;
}

// The URL policy file (a launch goes on without it), and what is about to start.
asio::awaitable<void> write_url_policy(asio::any_io_executor blocking, const bl::LaunchSpec& spec,
                                       const BrowserBinary& binary) {
  const auto argument_count = binary.launcher->build_args(spec).size();
  auto write_policy = [spec] { return spec.write_url_policy_file(); };
  if (auto written = co_await runtime::on_blocking(blocking, std::move(write_policy)); !written) {
    std::fprintf(stderr, "[launch_browser_full] ⚠ url policy 写入失败(fail-open 继续): %s\n",
                 written.error().message.c_str());
  } else if (*written) {
    std::fprintf(stderr, "[launch_browser_full] url policy 已写: %s\n", (*written)->c_str());
  }
  std::fprintf(stdout, "[launch_browser_full] kind=%s binary: %s\n", std::string(binary.kind.id()).c_str(),
               binary.path.c_str());
  std::fprintf(stdout, "[launch_browser_full] prepared %zu arguments (values redacted)\n", argument_count);
  std::fflush(stdout);
}

// Under the start lock: the lease, the state policy (which it returns) and the claim
// checked once more, each call with a limit.
asio::awaitable<LaunchOutcome<AccountStatePolicy>> check_before_start(
    const LaunchEnv& env, const cloud_client::Endpoint& cloud, const BrowserLaunchParams& p,
    const sync_engine::Coordinator& co, const SessionReply& session, const account_claim::AccountRuntime& claim) {
  if (session.lease_seconds) {
    auto token = co.token();
    if (!token) co_return token_refused(token.error());
    auto beat = co_await session_heartbeat(cloud, session.id, *token, env.timings.locked_request_limit,
                                           "启动前会话校验失败", "启动权限或会话已失效，请刷新后重试");
    if (!beat) co_return std::unexpected(std::move(beat.error()));
  }
  auto policy_token = co.token();
  if (!policy_token) co_return token_refused(policy_token.error());
  auto policy = co_await access_policy::fetch_state_policy(cloud, p.profile_id, *policy_token);
  if (!policy) co_return std::unexpected(LaunchError::of_policy(Step::policy, policy.error()));
  auto token = co.token();
  if (!token) co_return token_refused(token.error());
  if (auto beat = co_await claim.heartbeat(env.rt.blocking, *token); !beat) {
    co_return std::unexpected(LaunchError::of_claim(Step::claim, beat.error()));
  }
  co_return std::move(*policy);
}

asio::awaitable<void> open_home_page(asio::any_io_executor blocking, const cdp::BrowserInstance& instance,
                                     const std::optional<std::string>& home_page_url) {
  if (!home_page_url || home_page_url->empty()) co_return;
  bool navigated = false;
  if (auto page = co_await instance.page_ws(blocking)) {
    if (auto cdp_session = co_await cdp::cdp_connect(blocking, *page)) {
      json::Json navigate = json::Json::object();
      navigate["url"] = *home_page_url;
      auto sent = co_await cdp::send_recv(*cdp_session, "Page.navigate", std::move(navigate));
      navigated = sent.has_value();
      co_await cdp::close(std::move(*cdp_session));
    }
  }
  if (!navigated) std::fprintf(stdout, "[launch_browser_full] 首次导航失败，可在浏览器中重试\n");
}

// The proven browser bound to the claim, the account's policy applied in it, its
// cookies restored (or the local session kept), the sync started and the home page
// opened. Returns the warning of a browser that keeps its local session.
// `jar_unopened`: the profile had no cookie store before the browser started.
asio::awaitable<LaunchOutcome<std::optional<std::string>>> bind_browser(
    const LaunchEnv& env, const BrowserLaunchParams& p, const std::shared_ptr<sync_engine::Coordinator>& co,
    const std::string& session_id, account_claim::AccountRuntime& claim, const StartedBrowser& started,
    const AccountStatePolicy& policy, bool jar_unopened) {
  const auto blocking = env.rt.blocking;
  const auto& instance = started.instance;
  auto bind_token = co->token();
  if (!bind_token) co_return token_refused(bind_token.error());
  if (session_id.empty()) co_return launch_fail(Step::session, Kind::lease_missing, "浏览器会话标识缺失");
  if (!started.owned) {
    // The account directory is no longer the claim's own.
    co_return std::unexpected(LaunchError::of_claim(
        Step::claim, account_claim::SyncFailure{account_claim::SyncErrc::binding_lost, started.owned.error().message}));
  }
  if (auto again = co_await instance.verify_process(blocking, started.pid); !again) {
    co_return std::unexpected(LaunchError::of_devtools(Step::process, again.error()));
  }
  if (auto bound = co_await claim.bind(blocking, *bind_token, instance, started.pid, session_id); !bound) {
    co_return std::unexpected(LaunchError::of_claim(Step::claim, bound.error()));
  }
  co->bind_runtime(claim);
  co->bind_instance(instance);

  if (!policy.denied_domains.empty() || !policy.allow_local_passkeys) {
    auto page = co_await instance.page_ws(blocking);
    if (!page) co_return std::unexpected(LaunchError::of_devtools(Step::policy, page.error()));
    if (auto applied = co_await access_policy::reconcile_account_state_at(blocking, *page, policy); !applied) {
      co_return launch_fail(Step::policy, Kind::policy, applied.error().message);
    }
  }

  if (auto kept = co_await prepare_browser_session(claim, co, instance, p.temporary, jar_unopened)) {
    co->bind_instance(instance);
    co->use_local_browser(kept_local_sentence(*kept));
  }
  std::optional<std::string> warning;
  if (co->local_mode()) {
    warning = std::string(kLocalWarning);
    (void)reg::record_browser_event(p.account_id, started.pid, "session_sync_deferred_browser_retained");
  }
  co->start();
  co_await open_home_page(blocking, instance, p.home_page_url);
  co_return warning;
}

// Registration in the shared browser state.
asio::awaitable<void> register_browser(const LaunchEnv& env, const BrowserLaunchParams& p,
                                       const std::string& session_id, const StartedBrowser& started,
                                       const LocalServer& server) {
  reg::LaunchedBrowser entry;
  entry.account_id = p.account_id;
  entry.profile_id = p.profile_id;
  entry.session_id = session_id;
  entry.cdp_port = started.port;
  entry.pid = started.pid;
  entry.cdp_url = started.instance.ws_endpoint();
  entry.launched_by = p.launched_by;
  entry.local_server_port = server.port();
  entry.local_server_token = server.token();
  entry.temporary = p.temporary;
  auto upsert = [entry] { return reg::upsert_shared_state(entry); };
  (void)co_await runtime::on_blocking(env.rt.blocking, std::move(upsert));
}

BrowserLaunchResult launch_result(const BrowserLaunchParams& p, const std::string& session_id,
                                  const StartedBrowser& started, const fs::path& binary, const LocalServer& server,
                                  std::optional<std::string> warning) {
  BrowserLaunchResult result;
  result.pid = started.pid;
  result.cdp_port = started.port;
  result.cdp_url = started.instance.ws_endpoint();
  result.user_data_dir = p.user_data_dir.string();
  result.browser_path = binary.string();
  result.session_id = session_id;
  result.local_server_port = server.port();
  result.local_server_token = server.token();
  result.sync_warning = std::move(warning);
  return result;
}

// The hand-over to the browser's monitor, which takes what the launch held: from here
// the launch undoes nothing.
void hand_over_to_monitor(const LaunchEnv& env, const BrowserLaunchParams& p, LaunchHold& held,
                          const cloud_client::Endpoint& cloud, SessionReply session,
                          account_claim::AccountRuntime claim, StartedBrowser started, AccountStatePolicy policy) {
  detail::Handover handover{.account_id = p.account_id,
                            .pid = started.pid,
                            .child = std::move(*held.browser.child),
                            .coordinator = held.coordinator->coordinator(),
                            .session_id = std::move(session.id),
                            .lease_seconds = session.lease_seconds,
                            .cloud = cloud,
                            .api_token = p.api_token,
                            .profile_id = p.profile_id,
                            .runtime = std::move(claim),
                            .instance = std::move(started.instance),
                            .user_data_dir = p.user_data_dir,
                            .extension_sync = p.extension_sync,
                            .temporary_dir = std::exchange(held.temporary_profile.path, std::nullopt),
                            .policy = std::move(policy),
                            .local_server = std::move(held.local_server)};
  held.browser.child.reset();
  detail::hand_over(env, std::move(handover));
  held.coordinator->disarm();
}

}  // namespace

// One launch, step by step: each step takes what it needs and returns what it makes
// or why the launch stops; what must be undone on a stop is held in `held`.
asio::awaitable<LaunchOutcome<BrowserLaunchResult>> launch_browser_with_extensions(
    LaunchEnv env, BrowserLaunchParams p, std::optional<ExtensionSyncCallback> sync) {
  LaunchHold held;
  if (auto taken = take_services(env); !taken) co_return std::unexpected(taken.error());
  auto& services = *env.services;
  if (auto chosen = choose_temporary_profile(env.app_data_dir, p, held.temporary_profile); !chosen) {
    co_return std::unexpected(chosen.error());
  }
  if (auto reused = co_await reuse_running_browser(env, p)) co_return std::move(*reused);

  const auto cloud = env.cloud.endpoint(p.api_base);
  auto session = co_await open_session(env, cloud, p);
  if (!session) co_return std::unexpected(session.error());
  // 5. The account's coordinator, closed again by a launch that ends early.
  held.coordinator.emplace(services.sync().begin(cookie_sync::SyncEnv{env.rt}, p.account_id, p.profile_id,
                                                 p.account_display_name, p.api_token, p.temporary));
  const auto& co = held.coordinator->coordinator();
  auto claim = co_await claim_runtime(env, cloud, *co, p);
  if (!claim) co_return std::unexpected(claim.error());
  if (auto prepared = co_await prepare_profile(env, cloud, sync, p); !prepared) {
    co_return std::unexpected(prepared.error());
  }
  auto server = open_local_server(env, services, cloud, p);
  if (!server) co_return std::unexpected(server.error());
  held.local_server = std::move(*server);
  co_await clear_last_session(env, p);
  auto binary = co_await find_binary(env, cloud, p);
  if (!binary) co_return std::unexpected(binary.error());

  // From here to the hand-over one launch at a time.
  held.start_lock.emplace(co_await services.start_lock.lock());
  auto ports = choose_port(env, p);
  if (!ports) co_return std::unexpected(ports.error());
  auto spec = launch_spec(p, ports->port, *held.local_server);
  co_await write_url_policy(env.rt.blocking, spec, *binary);
  auto policy = co_await check_before_start(env, cloud, p, *co, *session, *claim);
  if (!policy) co_return std::unexpected(policy.error());
  // Looked at before the start: a browser makes its cookie database as it starts.
  auto unopened = [dir = p.user_data_dir] { return cookie_store_absent(dir); };
  const bool jar_unopened = co_await runtime::on_blocking(env.rt.blocking, std::move(unopened));
  auto started = co_await detail::start_browser(env, p, *binary, std::move(spec), *policy, std::move(*ports),
                                                *claim, *co, held.browser);
  if (!started) co_return std::unexpected(started.error());
  auto warning = co_await bind_browser(env, p, co, session->id, *claim, *started, *policy, jar_unopened);
  if (!warning) co_return std::unexpected(warning.error());

  co_await register_browser(env, p, session->id, *started, *held.local_server);
  auto result = launch_result(p, session->id, *started, binary->path, *held.local_server, std::move(*warning));
  hand_over_to_monitor(env, p, held, cloud, std::move(*session), std::move(*claim), std::move(*started),
                       std::move(*policy));
  co_return result;
}

}  // namespace vorlix::launch
