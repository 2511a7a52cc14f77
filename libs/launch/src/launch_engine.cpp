// The launch of one account browser, from the cloud session to the hand-over to its
// monitor. Guards undo each step when a later one fails or the caller drops the launch.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "engine_internal.h"
#include "vorlix/browser_launcher/factory.h"
#include "vorlix/browser_launcher/spec.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/lifecycle.h"
#include "vorlix/cdp/session.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/cloud_client/async.h"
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

// The spawned browser until its monitor takes it: killed and reaped when dropped.
struct StartingBrowser {
  std::optional<process::Child> child;
  StartingBrowser() = default;
  StartingBrowser(const StartingBrowser&) = delete;
  StartingBrowser& operator=(const StartingBrowser&) = delete;
  ~StartingBrowser() { kill(); }
  void kill() {
    if (!child) return;
    (void)child->kill(SIGKILL);
    (void)child->wait();
    child.reset();
  }
};

// Directories made by the launch are the user's alone.
Status make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (fs::exists(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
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

asio::awaitable<Result<SessionReply>> browser_session(const LaunchEnv& env, const cloud_client::Endpoint& cloud,
                                                      const BrowserLaunchParams& p) {
  SessionReply out;
  if (p.launch_session) {
    const auto& s = *p.launch_session;
    auto id = s.is_object() ? s.find("id") : s.end();
    if (!s.is_object() || id == s.end() || !id->is_string() || id->get<std::string>().empty()) {
      co_return fail("启动租约缺失");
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
      if (e.status != 0) co_return fail("Session 创建失败: " + e.detail);
      if (e.kind == cloud_client::CloudErrc::too_large) co_return fail("Session 响应解析失败: " + e.detail);
      co_return fail("无法连接 Seller API: " + e.detail);
    }
    auto parsed = answer->json();
    if (!parsed) co_return fail("Session 响应解析失败: " + parsed.error().detail);
    out.value = std::move(*parsed);
  }
  if (out.value.is_object()) {
    if (auto id = out.value.find("id"); id != out.value.end() && id->is_string()) out.id = id->get<std::string>();
    if (auto lease = out.value.find("leaseSeconds"); lease != out.value.end()) {
      if (lease->is_number_unsigned()) out.lease_seconds = lease->get<std::uint64_t>();
      else if (lease->is_number_integer() && lease->get<std::int64_t>() >= 0) {
        out.lease_seconds = static_cast<std::uint64_t>(lease->get<std::int64_t>());
      }
    }
  }
  co_return out;
}

// POST …/browser-sessions/{id}/heartbeat: nothing on a 2xx answer, else which failure.
enum class Beat { ok, no_answer, refused };
asio::awaitable<Beat> session_heartbeat(const cloud_client::Endpoint& cloud, const std::string& id,
                                        const std::string& token, std::chrono::milliseconds limit) {
  auto request = session_call(cloud_client::Call::post({"browser-sessions", id, "heartbeat"}), token, limit);
  auto answer = co_await cloud_client::async_send(cloud, std::move(request));
  if (answer) co_return Beat::ok;
  co_return answer.error().status != 0 ? Beat::refused : Beat::no_answer;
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

// The parent of a process, from /proc; nothing once it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  // Plain reads: a process that ends while its file is read fails the read (ESRCH),
  // which a stream would turn into an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string stat(buffer, static_cast<std::size_t>(n));
  // "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    auto parent = parent_of(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

// Whether the browser that answers on the launch's port (`answering`, its browser
// endpoint) belongs to another program: its process neither is the child nor descends
// from it. The child then never got the port, which that program took after the check
// that found it free. A browser the child started itself is no reason to start again.
asio::awaitable<bool> another_programs_browser(asio::any_io_executor blocking, std::string answering, pid_t child) {
  auto session = co_await cdp::cdp_connect(blocking, std::move(answering));
  if (!session) co_return false;
  auto reply = co_await cdp::send_recv(*session, "SystemInfo.getProcessInfo", json::Json::object());
  co_await cdp::close(std::move(*session));
  if (!reply || !reply->is_object() || !reply->contains("processInfo") || !(*reply)["processInfo"].is_array()) {
    co_return false;
  }
  std::optional<pid_t> browser;
  for (const auto& entry : (*reply)["processInfo"]) {
    if (!entry.is_object() || entry.value("type", json::Json()) != "browser") continue;
    if (browser || !entry.contains("id") || !entry["id"].is_number_integer()) co_return false;
    browser = static_cast<pid_t>(entry["id"].get<std::int64_t>());
  }
  if (!browser || *browser <= 1) co_return false;
  auto check = [pid = *browser, child] { return parent_of(pid).has_value() && !descends_from(pid, child); };
  co_return co_await runtime::on_blocking(blocking, std::move(check));
}

}  // namespace

asio::awaitable<Result<BrowserLaunchResult>> launch_browser_with_extensions(LaunchEnv env, BrowserLaunchParams p,
                                                                           std::optional<ExtensionSyncCallback> sync) {
  using namespace asio::experimental::awaitable_operators;
  const auto blocking = env.rt.blocking;
  if (!env.services) co_return fail("启动服务不可用");
  LaunchServices& services = *env.services;
  if (!env.hooks.owns_profile || !env.hooks.notify_profile) env.hooks = services.sync_hooks();

  if (env.app_data_dir.empty()) {
    auto dir = paths::app_data_dir();
    if (!dir) co_return std::unexpected(dir.error());
    env.app_data_dir = *dir;
  }

  // 1. Temporary profile: under the app's own data directory, never a shared temp one.
  TemporaryProfileCleanup temporary_cleanup;
  if (p.temporary) {
    // A name from a weak random source could be guessed and taken beforehand.
    auto name = uuid::random_uuid();
    if (!name) co_return fail("创建 user-data-dir 失败: 系统随机数不可用");
    p.user_data_dir = env.app_data_dir / "temporary-profiles" / ("vorlix-temp-" + *name);
    p.app_extension_dir.reset();
    p.extensions.clear();
    p.extension_sync.reset();
    temporary_cleanup.path = p.user_data_dir;
  }

  // 2. A browser of the account that still runs is reused, never started twice.
  auto registry_check = [account = p.account_id] {
    (void)reg::clean_dead_browsers();
    auto entry = reg::get_browser_state(account);
    if (entry && !reg::is_pid_alive(entry->pid)) entry.reset();
    return entry;
  };
  if (auto running = co_await runtime::on_blocking(blocking, std::move(registry_check))) {
    if (p.temporary) co_return fail("请先关闭当前浏览器，再启动临时模式");
    co_return co_await detail::reuse_running_browser(env, p, std::move(*running));
  }

  // 3-4. Cloud browser session and its lease.
  const auto cloud = env.cloud.endpoint(p.api_base);
  auto session = co_await browser_session(env, cloud, p);
  if (!session) co_return std::unexpected(session.error());
  if (session->lease_seconds) {
    auto beat = co_await session_heartbeat(cloud, session->id, p.api_token, env.timings.session_request_limit);
    if (beat == Beat::no_answer) co_return fail("无法验证启动租约");
    if (beat == Beat::refused) co_return fail("启动租约已失效，请重新启动");
  }

  // 5. The account's coordinator; a launch that ends early fails and closes it.
  auto co = services.sync().begin(cookie_sync::SyncEnv{env.rt}, p.account_id, p.profile_id,
                                          p.account_display_name, p.api_token, p.temporary);
  sync_engine::LaunchGuard guard(co);

  // 6. Runtime claim. Ids that name directories are checked first.
  if (!account_claim::valid_identifier(p.account_id) || !account_claim::valid_identifier(p.profile_id)) {
    co_return fail("账号环境标识无效");
  }
  auto device = [dir = env.app_data_dir] { return account_claim::device_id(dir); };
  auto device_id = co_await runtime::on_blocking(blocking, std::move(device));
  if (!device_id) co_return std::unexpected(device_id.error());
  auto acquired = co_await account_claim::AccountRuntime::acquire(blocking, cloud, p.api_token, p.account_id,
                                                                p.profile_id, *device_id);
  if (!acquired) co_return fail(std::move(acquired.error().message));
  account_claim::AccountRuntime runtime = std::move(*acquired);

  // 7. The account directory is the user-data directory of a lasting profile.
  if (!p.temporary) {
    auto make = [runtime, root = env.app_data_dir] { return runtime.make_directory(root); };
    auto dir = co_await runtime::on_blocking(blocking, std::move(make));
    if (!dir) co_return std::unexpected(dir.error());
    runtime.directory = *dir;
    p.user_data_dir = *dir;
  }

  // 8.
  co->bind_runtime(runtime);
  co->start_heartbeat();

  // 9. Extension sync, once.
  if (!p.temporary && sync && *sync) {
    auto callback = std::move(*sync);
    sync.reset();
    auto pairs = co_await callback(p.user_data_dir);
    if (!pairs) co_return std::unexpected(pairs.error());
    p.extensions = std::move(*pairs);
  }

  // 10.
  auto make_dirs = [dir = p.user_data_dir] { return make_private_dirs(dir); };
  if (auto made = co_await runtime::on_blocking(blocking, std::move(make_dirs)); !made) {
    co_return fail("创建 user-data-dir 失败: " + made.error().message);
  }

  // 11. State policy gate.
  if (auto gate = co_await access_policy::fetch_state_policy(cloud, p.profile_id, p.api_token); !gate) {
    co_return fail(gate.error().message());
  }

  // 12. The local server for the app's extension in this browser.
  // Its connections run in the services' group, closed with them before the sync goes.
  auto server_options = env.local_server;
  if (!server_options.tasks) server_options.tasks = services.local_server_tasks();
  auto server = start_local_server(env.rt, p.profile_id, p.api_token, cloud, env.hooks, std::move(server_options));
  if (!server) co_return std::unexpected(server.error());
  std::unique_ptr<LocalServer> local_server = std::move(*server);

  // 13.
  if (p.home_page_url && !p.home_page_url->empty()) {
    auto prepare = [dir = p.user_data_dir, profile = p.profile_id] { prepare_home_profile(dir, profile); };
    co_await runtime::on_blocking(blocking, std::move(prepare));
  }

  // Kind, launcher and binary before the start lock: a download must never hold up
  // every other account's launch.
  const bl::BrowserKind kind = bl::BrowserKind::from_env_override().value_or(p.kind);
  auto launcher = bl::pick_launcher(kind, p.icon_mode);
  fs::path binary;
  if (p.binary_path) {
    binary = *p.binary_path;
  } else {
    auto ensure = [l = std::shared_ptr<bl::BrowserLauncher>(std::move(launcher)), root = env.app_data_dir, cloud,
                   token = p.api_token]() {
      return std::pair(l->ensure_binary(root, cloud, token, [](std::uint64_t, std::uint64_t) {}), l);
    };
    auto found = co_await runtime::on_blocking(blocking, std::move(ensure));
    if (!found.first) co_return std::unexpected(found.first.error());
    binary = *found.first;
    launcher = bl::pick_launcher(kind, p.icon_mode);
  }

  // From here to the hand-over one launch at a time.
  auto permit = co_await services.start_lock.lock();
  StartingBrowser starting;

  // The start lock keeps this process's launches apart, but another program may still
  // take a port between the check that it is free and the browser's own bind. The
  // browser then listens elsewhere and that program answers on the port: such a start
  // ends at the ownership proof and is made again on another port, a few times.
  std::vector<std::uint16_t> avoided = p.used_cdp_ports;
  const reg::PortProbe probe = env.timings.port_free ? reg::PortProbe(env.timings.port_free) : reg::is_port_free;
  auto port = reg::allocate_cdp_port_from_list(avoided, p.preferred_cdp_port, probe);
  if (!port) co_return fail("没有可用 CDP 端口（9100-9999 均已占用）");

  bl::LaunchSpec spec;
  if (p.fingerprint) {
    spec.fingerprint = *p.fingerprint;
    spec.fingerprint->screen_resolution.reset();  // the browser keeps the host display's size
  }
  spec.user_data_dir = p.user_data_dir;
  spec.profile_id = p.profile_id;
  spec.cdp_port = *port;
  spec.proxy = p.proxy;
  spec.network_mode = p.network_mode;
  spec.system_extension_path = p.app_extension_dir;
  for (const auto& pair : p.extensions) spec.market_extensions.push_back({pair.first, pair.second});
  spec.local_server = bl::LocalServer{local_server->port(), local_server->token()};
  spec.badge_text = p.account_display_name;
  spec.url_policy = p.url_policy;
  spec.lock_first_tab = p.lock_home_tab;
  auto args = launcher->build_args(spec);

  auto write_policy = [spec] { return spec.write_url_policy_file(); };
  if (auto written = co_await runtime::on_blocking(blocking, std::move(write_policy)); !written) {
    std::fprintf(stderr, "[launch_browser_full] ⚠ url policy 写入失败(fail-open 继续): %s\n",
                 written.error().message.c_str());
  } else if (*written) {
    std::fprintf(stderr, "[launch_browser_full] url policy 已写: %s\n", (*written)->c_str());
  }
  std::fprintf(stdout, "[launch_browser_full] kind=%s binary: %s\n", std::string(kind.id()).c_str(), binary.c_str());
  std::fprintf(stdout, "[launch_browser_full] prepared %zu arguments (values redacted)\n", args.size());
  std::fflush(stdout);

  // Second lease check; every cloud call under the lock has a limit.
  if (session->lease_seconds) {
    auto token = co->token();
    if (!token) co_return std::unexpected(token.error());
    auto beat = co_await session_heartbeat(cloud, session->id, *token, env.timings.locked_request_limit);
    if (beat == Beat::no_answer) co_return fail("启动前会话校验失败");
    if (beat == Beat::refused) co_return fail("启动权限或会话已失效，请刷新后重试");
  }
  AccountStatePolicy policy;
  {
    auto token = co->token();
    if (!token) co_return std::unexpected(token.error());
    auto fetched = co_await access_policy::fetch_state_policy(cloud, p.profile_id, *token);
    if (!fetched) co_return fail(fetched.error().message());
    policy = std::move(*fetched);
  }
  auto arguments_for = [&](std::uint16_t cdp_port) {
    spec.cdp_port = cdp_port;
    auto out = launcher->build_args(spec);
    if (!policy.allow_local_passkeys) out.emplace_back("--vorlix-managed-passkeys-only");
    return out;
  };
  args = arguments_for(*port);
  {
    auto token = co->token();
    if (!token) co_return std::unexpected(token.error());
    if (auto beat = co_await runtime.heartbeat(blocking, *token); !beat) co_return fail(std::move(beat.error().message));
  }

  constexpr int kPortAttempts = 3;
  std::uint32_t pid = 0;
  std::optional<cdp::BrowserInstance> started;
  auto check_owner = [runtime] { return runtime.verify_local_owner(); };
  std::optional<decltype(check_owner())> owned;
  for (int attempt = 1; !started; ++attempt) {
    // Spawn.
    auto command = process::command(binary);
    command.args(args);
    for (auto& pair : spec.process_envs()) command.env(pair.first, pair.second);
    auto child = command.spawn();
    if (!child) co_return fail(fmt::format("启动浏览器失败 (kind={}): {}", kind.id(), child.error().message));
    starting.child.emplace(std::move(*child));
    pid = static_cast<std::uint32_t>(starting.child->pid());
    co->set_port(*port);

    // Readiness: DevTools and the proxy, side by side.
    auto both = co_await (wait_for_cdp_reply(env.rt, *port, env.timings.ready_limit, env.timings.ready_retry) &&
                          probe_proxy_ready(p.proxy, p.network_mode, env.timings));
    const auto& ready = std::get<0>(both);
    if (!ready) {
      starting.kill();
      co_return fail("浏览器未就绪，无法确认会话恢复，请重新启动");
    }
    auto status = starting.child->try_wait();
    if (!status) {
      starting.kill();
      co_return fail("无法确认浏览器进程状态");
    }
    if (*status) {
      starting.child.reset();  // reaped already
      co_return fail("浏览器进程已退出，不能复用其他浏览器的调试端口");
    }

    // --- Completion: the browser on the port must be this child. ---
    // The version reply that ended the wait names the browser's endpoint; it is not asked
    // for again. The first process proof and the owner-file check do not depend on each
    // other and run together; their failures are told in the order of the steps, and the
    // process is proven once more after the owner check.
    auto captured =
        cdp::BrowserInstance::from_version_reply(fmt::format("127.0.0.1:{}", *port), ready->status, ready->body);
    if (!captured) co_return fail(captured.error().message());
    auto [proven, checked] =
        co_await (captured->verify_process(blocking, pid) && runtime::on_blocking(blocking, check_owner));
    if (proven) {
      started = std::move(*captured);
      owned.emplace(std::move(checked));
      break;
    }
    if (proven.error().kind != cdp::CdpErrc::process_foreign || attempt == kPortAttempts ||
        !co_await another_programs_browser(blocking, captured->ws_endpoint(), starting.child->pid())) {
      co_return fail(proven.error().message());
    }
    // Another program's browser answers on the port: this child never got it.
    starting.kill();
    avoided.push_back(*port);
    port = reg::allocate_cdp_port_from_list(avoided, std::nullopt, probe);
    if (!port) co_return fail("没有可用 CDP 端口（9100-9999 均已占用）");
    args = arguments_for(*port);
  }
  cdp::BrowserInstance instance = std::move(*started);
  auto bind_token = co->token();
  if (!bind_token) co_return std::unexpected(bind_token.error());
  if (session->id.empty()) co_return fail("浏览器会话标识缺失");
  if (!*owned) co_return std::unexpected(owned->error());
  if (auto again = co_await instance.verify_process(blocking, pid); !again) co_return fail(again.error().message());
  if (auto bound = co_await runtime.bind(blocking, *bind_token, instance, pid, session->id); !bound) {
    co_return fail(std::move(bound.error().message));
  }
  co->bind_runtime(runtime);
  co->bind_instance(instance);

  if (!policy.denied_domains.empty() || !policy.allow_local_passkeys) {
    auto page = co_await instance.page_ws(blocking);
    if (!page) co_return fail(page.error().message());
    if (auto applied = co_await access_policy::reconcile_account_state_at(blocking, *page, policy); !applied) {
      co_return std::unexpected(applied.error());
    }
  }

  if (auto reason = co_await prepare_browser_session(runtime, co, instance, p.temporary)) {
    co->bind_instance(instance);
    co->use_local_browser(*reason);
  }

  std::optional<std::string> warning;
  if (co->local_mode()) {
    warning = std::string(kLocalWarning);
    (void)reg::record_browser_event(p.account_id, pid, "session_sync_deferred_browser_retained");
  }
  co->start();

  if (p.home_page_url && !p.home_page_url->empty()) {
    bool navigated = false;
    if (auto page = co_await instance.page_ws(blocking)) {
      if (auto cdp_session = co_await cdp::cdp_connect(blocking, *page)) {
        json::Json navigate = json::Json::object();
        navigate["url"] = *p.home_page_url;
        auto sent = co_await cdp::send_recv(*cdp_session, "Page.navigate", std::move(navigate));
        navigated = sent.has_value();
        co_await cdp::close(std::move(*cdp_session));
      }
    }
    if (!navigated) std::fprintf(stdout, "[launch_browser_full] 首次导航失败，可在浏览器中重试\n");
  }

  // Registration.
  reg::LaunchedBrowser entry;
  entry.account_id = p.account_id;
  entry.profile_id = p.profile_id;
  entry.session_id = session->id;
  entry.cdp_port = *port;
  entry.pid = pid;
  entry.cdp_url = instance.ws_endpoint();
  entry.launched_by = p.launched_by;
  entry.local_server_port = local_server->port();
  entry.local_server_token = local_server->token();
  entry.temporary = p.temporary;
  auto upsert = [entry] { return reg::upsert_shared_state(entry); };
  (void)co_await runtime::on_blocking(blocking, std::move(upsert));

  BrowserLaunchResult result;
  result.pid = pid;
  result.cdp_port = *port;
  result.cdp_url = instance.ws_endpoint();
  result.user_data_dir = p.user_data_dir.string();
  result.browser_path = binary.string();
  result.session_id = session->id;
  result.local_server_port = local_server->port();
  result.local_server_token = local_server->token();
  result.sync_warning = warning;

  detail::Handover handover{.account_id = p.account_id,
                            .pid = pid,
                            .child = std::move(*starting.child),
                            .coordinator = co,
                            .session_id = session->id,
                            .lease_seconds = session->lease_seconds,
                            .cloud = cloud,
                            .api_token = p.api_token,
                            .profile_id = p.profile_id,
                            .runtime = runtime,
                            .instance = instance,
                            .user_data_dir = p.user_data_dir,
                            .extension_sync = p.extension_sync,
                            .temporary_dir = std::exchange(temporary_cleanup.path, std::nullopt),
                            .policy = policy,
                            .local_server = std::move(local_server)};
  starting.child.reset();
  detail::hand_over(env, std::move(handover));
  guard.disarm();
  co_return result;
}

}  // namespace vorlix::launch
