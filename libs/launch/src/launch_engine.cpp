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

// The coordinator's token refused: the sign-in the launch runs under is gone or changed.
std::unexpected<LaunchError> token_refused(const Error& error) {
  return launch_fail(Step::claim, Kind::signed_out, error.message);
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

// One launch, step by step. Each step is a member that either moves the launch on or
// says why it stops; the launch's state lives here between them. Members are declared
// in the order the steps make them, so a launch that stops early undoes them from the
// last: the starting browser is killed, the start lock released, the local server
// stopped, the coordinator closed, and the temporary profile removed last.
class Launch {
 public:
  Launch(LaunchEnv env, BrowserLaunchParams p, std::optional<ExtensionSyncCallback> sync)
      : env_(std::move(env)), p_(std::move(p)), sync_(std::move(sync)), blocking_(env_.rt.blocking), kind_(p_.kind) {}

  // The launch's services and data directory: the pieces every later step uses.
  LaunchStatus take_services() {
    if (!env_.services) return launch_fail(Step::request, Kind::unavailable, "启动服务不可用");
    services_ = env_.services;
    if (!env_.hooks.owns_profile || !env_.hooks.notify_profile) env_.hooks = services_->sync_hooks();
    if (env_.app_data_dir.empty()) {
      auto dir = paths::app_data_dir();
      if (!dir) return launch_fail(Step::request, Kind::unavailable, dir.error().message);
      env_.app_data_dir = *dir;
    }
    return {};
  }

  // 1. Temporary profile: under the app's own data directory, never a shared temp one.
  LaunchStatus choose_temporary_profile() {
    if (!p_.temporary) return {};
    // A name from a weak random source could be guessed and taken beforehand.
    auto name = uuid::random_uuid();
    if (!name) return launch_fail(Step::profile, Kind::unavailable, "创建 user-data-dir 失败: 系统随机数不可用");
    p_.user_data_dir = env_.app_data_dir / "temporary-profiles" / ("vorlix-temp-" + *name);
    p_.app_extension_dir.reset();
    p_.extensions.clear();
    p_.extension_sync.reset();
    temporary_cleanup_.path = p_.user_data_dir;
    return {};
  }

  // 2. A browser of the account that still runs is reused, never started twice.
  asio::awaitable<std::optional<LaunchOutcome<BrowserLaunchResult>>> reuse_running_browser() {
    auto registry_check = [account = p_.account_id] {
      (void)reg::clean_dead_browsers();
      auto entry = reg::get_browser_state(account);
      if (entry && !reg::is_pid_alive(entry->pid)) entry.reset();
      return entry;
    };
    auto running = co_await runtime::on_blocking(blocking_, std::move(registry_check));
    if (!running) co_return std::nullopt;
    if (p_.temporary) co_return launch_fail(Step::reuse, Kind::already_running, "请先关闭当前浏览器，再启动临时模式");
    co_return co_await detail::reuse_running_browser(env_, p_, std::move(*running));
  }

  // 3-4. Cloud browser session and its lease; 5. the account's coordinator, closed again
  // by a launch that ends early.
  asio::awaitable<LaunchStatus> open_session() {
    cloud_ = env_.cloud.endpoint(p_.api_base);
    auto session = co_await browser_session(env_, *cloud_, p_);
    if (!session) co_return std::unexpected(session.error());
    session_ = std::move(*session);
    if (session_.lease_seconds) {
      auto beat = co_await session_heartbeat(*cloud_, session_.id, p_.api_token, env_.timings.session_request_limit,
                                             "无法验证启动租约", "启动租约已失效，请重新启动");
      if (!beat) co_return std::unexpected(std::move(beat.error()));
    }
    co_ = services_->sync().begin(cookie_sync::SyncEnv{env_.rt}, p_.account_id, p_.profile_id,
                                  p_.account_display_name, p_.api_token, p_.temporary);
    guard_.emplace(co_);
    co_return LaunchStatus{};
  }

  // 6. Runtime claim (ids that name directories are checked first); 7. the account
  // directory is the user-data directory of a lasting profile; 8. the coordinator
  // follows the claim.
  asio::awaitable<LaunchStatus> claim_runtime() {
    if (!account_claim::valid_identifier(p_.account_id) || !account_claim::valid_identifier(p_.profile_id)) {
      co_return launch_fail(Step::claim, Kind::refused, "账号环境标识无效");
    }
    auto device = [dir = env_.app_data_dir] { return account_claim::device_id(dir); };
    auto device_id = co_await runtime::on_blocking(blocking_, std::move(device));
    if (!device_id) co_return launch_fail(Step::claim, Kind::unavailable, device_id.error().message);
    auto acquired = co_await account_claim::AccountRuntime::acquire(blocking_, *cloud_, p_.api_token, p_.account_id,
                                                                  p_.profile_id, *device_id);
    if (!acquired) co_return std::unexpected(LaunchError::of_claim(Step::claim, acquired.error()));
    runtime_.emplace(std::move(*acquired));
    if (!p_.temporary) {
      auto make = [runtime = *runtime_, root = env_.app_data_dir] { return runtime.make_directory(root); };
      auto dir = co_await runtime::on_blocking(blocking_, std::move(make));
      if (!dir) co_return launch_fail(Step::profile, Kind::unavailable, dir.error().message);
      runtime_->directory = *dir;
      p_.user_data_dir = *dir;
    }
    co_->bind_runtime(*runtime_);
    co_->start_heartbeat();
    co_return LaunchStatus{};
  }

  // 9. Extension sync, once; 10. the profile's directories; 11. the state policy gate.
  asio::awaitable<LaunchStatus> prepare_profile() {
    if (!p_.temporary && sync_ && *sync_) {
      auto callback = std::move(*sync_);
      sync_.reset();
      auto pairs = co_await callback(p_.user_data_dir);
      if (!pairs) co_return launch_fail(Step::profile, Kind::extensions, pairs.error().message);
      p_.extensions = std::move(*pairs);
    }
    auto make_dirs = [dir = p_.user_data_dir] { return make_private_dirs(dir); };
    if (auto made = co_await runtime::on_blocking(blocking_, std::move(make_dirs)); !made) {
      co_return launch_fail(Step::profile, Kind::unavailable, "创建 user-data-dir 失败: " + made.error().message);
    }
    if (auto gate = co_await access_policy::fetch_state_policy(*cloud_, p_.profile_id, p_.api_token); !gate) {
      co_return std::unexpected(LaunchError::of_policy(Step::policy, gate.error()));
    }
    co_return LaunchStatus{};
  }

  // 12. The local server for the app's extension in this browser: its connections run
  // in the services' group, closed with them before the sync goes. 13. A home page
  // starts from a profile without the last session's tabs.
  asio::awaitable<LaunchStatus> start_local_server() {
    auto server_options = env_.local_server;
    if (!server_options.tasks) server_options.tasks = services_->local_server_tasks();
    auto server = launch::start_local_server(env_.rt, p_.profile_id, p_.api_token, *cloud_, env_.hooks,
                                             std::move(server_options));
    if (!server) co_return launch_fail(Step::profile, Kind::local_server, server.error().message);
    local_server_ = std::move(*server);
    if (p_.home_page_url && !p_.home_page_url->empty()) {
      auto prepare = [dir = p_.user_data_dir, profile = p_.profile_id] { prepare_home_profile(dir, profile); };
      co_await runtime::on_blocking(blocking_, std::move(prepare));
    }
    co_return LaunchStatus{};
  }

  // Kind, launcher and binary before the start lock: a download must never hold up
  // every other account's launch.
  asio::awaitable<LaunchStatus> find_binary() {
    kind_ = bl::BrowserKind::from_env_override().value_or(p_.kind);
    launcher_ = bl::pick_launcher(kind_, p_.icon_mode);
    if (p_.binary_path) {
      binary_ = *p_.binary_path;
      co_return LaunchStatus{};
    }
    auto ensure = [l = std::shared_ptr<bl::BrowserLauncher>(std::move(launcher_)), root = env_.app_data_dir,
                   cloud = *cloud_, token = p_.api_token]() {
      return std::pair(l->ensure_binary(root, cloud, token, [](std::uint64_t, std::uint64_t) {}), l);
    };
    auto found = co_await runtime::on_blocking(blocking_, std::move(ensure));
    if (!found.first) co_return launch_fail(Step::profile, Kind::binary, found.first.error().message);
    binary_ = *found.first;
    launcher_ = bl::pick_launcher(kind_, p_.icon_mode);
    co_return LaunchStatus{};
  }

  // From here to the hand-over one launch at a time.
  asio::awaitable<void> take_start_lock() { permit_.emplace(co_await services_->start_lock.lock()); }

  // The port, the browser's arguments and its URL policy file; then, under the lock,
  // the lease, the state policy and the claim checked once more, each call with a limit.
  asio::awaitable<LaunchStatus> prepare_start() {
    avoided_ = p_.used_cdp_ports;
    probe_ = env_.timings.port_free ? reg::PortProbe(env_.timings.port_free) : reg::is_port_free;
    port_ = reg::allocate_cdp_port_from_list(avoided_, p_.preferred_cdp_port, probe_);
    if (!port_) co_return launch_fail(Step::process, Kind::no_port, "没有可用 CDP 端口（9100-9999 均已占用）");

    if (p_.fingerprint) {
      spec_.fingerprint = *p_.fingerprint;
      spec_.fingerprint->screen_resolution.reset();  // the browser keeps the host display's size
    }
    spec_.user_data_dir = p_.user_data_dir;
    spec_.profile_id = p_.profile_id;
    spec_.cdp_port = *port_;
    spec_.proxy = p_.proxy;
    spec_.network_mode = p_.network_mode;
    spec_.system_extension_path = p_.app_extension_dir;
    for (const auto& pair : p_.extensions) spec_.market_extensions.push_back({pair.first, pair.second});
    spec_.local_server = bl::LocalServer{local_server_->port(), local_server_->token()};
    spec_.badge_text = p_.account_display_name;
    spec_.url_policy = p_.url_policy;
    spec_.lock_first_tab = p_.lock_home_tab;
    args_ = launcher_->build_args(spec_);

    auto write_policy = [spec = spec_] { return spec.write_url_policy_file(); };
    if (auto written = co_await runtime::on_blocking(blocking_, std::move(write_policy)); !written) {
      std::fprintf(stderr, "[launch_browser_full] ⚠ url policy 写入失败(fail-open 继续): %s\n",
                   written.error().message.c_str());
    } else if (*written) {
      std::fprintf(stderr, "[launch_browser_full] url policy 已写: %s\n", (*written)->c_str());
    }
    std::fprintf(stdout, "[launch_browser_full] kind=%s binary: %s\n", std::string(kind_.id()).c_str(), binary_.c_str());
    std::fprintf(stdout, "[launch_browser_full] prepared %zu arguments (values redacted)\n", args_.size());
    std::fflush(stdout);

    if (session_.lease_seconds) {
      auto token = co_->token();
      if (!token) co_return token_refused(token.error());
      auto beat = co_await session_heartbeat(*cloud_, session_.id, *token, env_.timings.locked_request_limit,
                                             "启动前会话校验失败", "启动权限或会话已失效，请刷新后重试");
      if (!beat) co_return std::unexpected(std::move(beat.error()));
    }
    {
      auto token = co_->token();
      if (!token) co_return token_refused(token.error());
      auto fetched = co_await access_policy::fetch_state_policy(*cloud_, p_.profile_id, *token);
      if (!fetched) co_return std::unexpected(LaunchError::of_policy(Step::policy, fetched.error()));
      policy_ = std::move(*fetched);
    }
    args_ = arguments_for(*port_);
    auto token = co_->token();
    if (!token) co_return token_refused(token.error());
    if (auto beat = co_await runtime_->heartbeat(blocking_, *token); !beat) {
      co_return std::unexpected(LaunchError::of_claim(Step::claim, beat.error()));
    }
    co_return LaunchStatus{};
  }

  // Spawns the browser and proves that the browser answering on its port is this
  // child. The start lock keeps this process's launches apart, but another program may
  // still take a port between the check that it is free and the browser's own bind.
  // The browser then listens elsewhere and that program answers on the port: such a
  // start ends at the ownership proof and is made again on another port, a few times.
  asio::awaitable<LaunchStatus> start_browser() {
    using namespace asio::experimental::awaitable_operators;
    constexpr int kPortAttempts = 3;
    auto check_owner = [runtime = *runtime_] { return runtime.verify_local_owner(); };
    // Looked at before the first start: a browser makes its cookie database as it starts.
    auto unopened = [dir = p_.user_data_dir] { return cookie_store_absent(dir); };
    jar_unopened_ = co_await runtime::on_blocking(blocking_, std::move(unopened));
    for (int attempt = 1;; ++attempt) {
      auto command = process::command(binary_);
      command.args(args_);
      for (auto& pair : spec_.process_envs()) command.env(pair.first, pair.second);
      auto child = command.spawn();
      if (!child) {
        co_return launch_fail(Step::process, Kind::spawn,
                              fmt::format("启动浏览器失败 (kind={}): {}", kind_.id(), child.error().message));
      }
      starting_.child.emplace(std::move(*child));
      pid_ = static_cast<std::uint32_t>(starting_.child->pid());
      co_->set_port(*port_);

      // Readiness: DevTools and the proxy, side by side.
      auto both = co_await (wait_for_cdp_reply(env_.rt, *port_, env_.timings.ready_limit, env_.timings.ready_retry) &&
                            probe_proxy_ready(p_.proxy, p_.network_mode, env_.timings));
      const auto& ready = std::get<0>(both);
      if (!ready) {
        starting_.kill();
        co_return launch_fail(Step::readiness, Kind::not_ready, "浏览器未就绪，无法确认会话恢复，请重新启动");
      }
      auto status = starting_.child->try_wait();
      if (!status) {
        starting_.kill();
        co_return launch_fail(Step::process, Kind::exited, "无法确认浏览器进程状态");
      }
      if (*status) {
        starting_.child.reset();  // reaped already
        co_return launch_fail(Step::process, Kind::exited, "浏览器进程已退出，不能复用其他浏览器的调试端口");
      }

      // The version reply that ended the wait names the browser's endpoint; it is not
      // asked for again. The first process proof and the owner-file check do not depend
      // on each other and run together; their failures are told in the order of the
      // steps, and the process is proven once more after the owner check.
      auto captured =
          cdp::BrowserInstance::from_version_reply(fmt::format("127.0.0.1:{}", *port_), ready->status, ready->body);
      if (!captured) co_return std::unexpected(LaunchError::of_devtools(Step::readiness, captured.error()));
      auto [proven, checked] =
          co_await (captured->verify_process(blocking_, pid_) && runtime::on_blocking(blocking_, check_owner));
      if (proven) {
        instance_.emplace(std::move(*captured));
        owned_ = std::move(checked);
        co_return LaunchStatus{};
      }
      if (proven.error().kind != cdp::CdpErrc::process_foreign || attempt == kPortAttempts ||
          !co_await another_programs_browser(blocking_, captured->ws_endpoint(), starting_.child->pid())) {
        co_return std::unexpected(LaunchError::of_devtools(Step::process, proven.error()));
      }
      // Another program's browser answers on the port: this child never got it.
      starting_.kill();
      avoided_.push_back(*port_);
      port_ = reg::allocate_cdp_port_from_list(avoided_, std::nullopt, probe_);
      if (!port_) co_return launch_fail(Step::process, Kind::no_port, "没有可用 CDP 端口（9100-9999 均已占用）");
      args_ = arguments_for(*port_);
    }
  }

  // The proven browser bound to the claim, the account's policy applied in it, its
  // cookies restored (or the local session kept), the sync started and the home page
  // opened.
  asio::awaitable<LaunchStatus> bind_browser() {
    auto& instance = *instance_;
    auto bind_token = co_->token();
    if (!bind_token) co_return token_refused(bind_token.error());
    if (session_.id.empty()) co_return launch_fail(Step::session, Kind::lease_missing, "浏览器会话标识缺失");
    if (!owned_) {
      // The account directory is no longer the claim's own.
      co_return std::unexpected(LaunchError::of_claim(
          Step::claim, account_claim::SyncFailure{account_claim::SyncErrc::binding_lost, owned_.error().message}));
    }
    if (auto again = co_await instance.verify_process(blocking_, pid_); !again) {
      co_return std::unexpected(LaunchError::of_devtools(Step::process, again.error()));
    }
    if (auto bound = co_await runtime_->bind(blocking_, *bind_token, instance, pid_, session_.id); !bound) {
      co_return std::unexpected(LaunchError::of_claim(Step::claim, bound.error()));
    }
    co_->bind_runtime(*runtime_);
    co_->bind_instance(instance);

    if (!policy_.denied_domains.empty() || !policy_.allow_local_passkeys) {
      auto page = co_await instance.page_ws(blocking_);
      if (!page) co_return std::unexpected(LaunchError::of_devtools(Step::policy, page.error()));
      if (auto applied = co_await access_policy::reconcile_account_state_at(blocking_, *page, policy_); !applied) {
        co_return launch_fail(Step::policy, Kind::policy, applied.error().message);
      }
    }

    if (auto kept = co_await prepare_browser_session(*runtime_, co_, instance, p_.temporary, jar_unopened_)) {
      co_->bind_instance(instance);
      co_->use_local_browser(kept->message);
    }
    if (co_->local_mode()) {
      warning_ = std::string(kLocalWarning);
      (void)reg::record_browser_event(p_.account_id, pid_, "session_sync_deferred_browser_retained");
    }
    co_->start();
    co_await open_home_page();
    co_return LaunchStatus{};
  }

  // Registration in the shared browser state, then the hand-over to the browser's
  // monitor: from here the launch undoes nothing.
  asio::awaitable<BrowserLaunchResult> register_and_hand_over() {
    const auto& instance = *instance_;
    reg::LaunchedBrowser entry;
    entry.account_id = p_.account_id;
    entry.profile_id = p_.profile_id;
    entry.session_id = session_.id;
    entry.cdp_port = *port_;
    entry.pid = pid_;
    entry.cdp_url = instance.ws_endpoint();
    entry.launched_by = p_.launched_by;
    entry.local_server_port = local_server_->port();
    entry.local_server_token = local_server_->token();
    entry.temporary = p_.temporary;
    auto upsert = [entry] { return reg::upsert_shared_state(entry); };
    (void)co_await runtime::on_blocking(blocking_, std::move(upsert));

    BrowserLaunchResult result;
    result.pid = pid_;
    result.cdp_port = *port_;
    result.cdp_url = instance.ws_endpoint();
    result.user_data_dir = p_.user_data_dir.string();
    result.browser_path = binary_.string();
    result.session_id = session_.id;
    result.local_server_port = local_server_->port();
    result.local_server_token = local_server_->token();
    result.sync_warning = warning_;

    detail::Handover handover{.account_id = p_.account_id,
                              .pid = pid_,
                              .child = std::move(*starting_.child),
                              .coordinator = co_,
                              .session_id = session_.id,
                              .lease_seconds = session_.lease_seconds,
                              .cloud = *cloud_,
                              .api_token = p_.api_token,
                              .profile_id = p_.profile_id,
                              .runtime = *runtime_,
                              .instance = instance,
                              .user_data_dir = p_.user_data_dir,
                              .extension_sync = p_.extension_sync,
                              .temporary_dir = std::exchange(temporary_cleanup_.path, std::nullopt),
                              .policy = policy_,
                              .local_server = std::move(local_server_)};
    starting_.child.reset();
    detail::hand_over(env_, std::move(handover));
    guard_->disarm();
    co_return result;
  }

 private:
  std::vector<std::string> arguments_for(std::uint16_t cdp_port) {
    spec_.cdp_port = cdp_port;
    auto out = launcher_->build_args(spec_);
    if (!policy_.allow_local_passkeys) out.emplace_back("--vorlix-managed-passkeys-only");
    return out;
  }

  asio::awaitable<void> open_home_page() {
    if (!p_.home_page_url || p_.home_page_url->empty()) co_return;
    bool navigated = false;
    if (auto page = co_await instance_->page_ws(blocking_)) {
      if (auto cdp_session = co_await cdp::cdp_connect(blocking_, *page)) {
        json::Json navigate = json::Json::object();
        navigate["url"] = *p_.home_page_url;
        auto sent = co_await cdp::send_recv(*cdp_session, "Page.navigate", std::move(navigate));
        navigated = sent.has_value();
        co_await cdp::close(std::move(*cdp_session));
      }
    }
    if (!navigated) std::fprintf(stdout, "[launch_browser_full] 首次导航失败，可在浏览器中重试\n");
  }

  LaunchEnv env_;
  BrowserLaunchParams p_;
  std::optional<ExtensionSyncCallback> sync_;
  asio::any_io_executor blocking_;
  LaunchServices* services_ = nullptr;
  TemporaryProfileCleanup temporary_cleanup_;
  std::optional<cloud_client::Endpoint> cloud_;
  SessionReply session_;
  std::shared_ptr<sync_engine::Coordinator> co_;
  std::optional<sync_engine::LaunchGuard> guard_;
  std::optional<account_claim::AccountRuntime> runtime_;
  std::unique_ptr<LocalServer> local_server_;
  bl::BrowserKind kind_;
  std::unique_ptr<bl::BrowserLauncher> launcher_;
  fs::path binary_;
  std::optional<runtime::AsyncMutex::Guard> permit_;
  StartingBrowser starting_;
  std::vector<std::uint16_t> avoided_;
  reg::PortProbe probe_;
  std::optional<std::uint16_t> port_;
  bl::LaunchSpec spec_;
  std::vector<std::string> args_;
  AccountStatePolicy policy_;
  std::uint32_t pid_ = 0;
  std::optional<cdp::BrowserInstance> instance_;
  Status owned_;
  bool jar_unopened_ = false;
  std::optional<std::string> warning_;
};

}  // namespace

asio::awaitable<LaunchOutcome<BrowserLaunchResult>> launch_browser_with_extensions(
    LaunchEnv env, BrowserLaunchParams p, std::optional<ExtensionSyncCallback> sync) {
  Launch launch(std::move(env), std::move(p), std::move(sync));
  if (auto taken = launch.take_services(); !taken) co_return std::unexpected(taken.error());
  if (auto chosen = launch.choose_temporary_profile(); !chosen) co_return std::unexpected(chosen.error());
  if (auto reused = co_await launch.reuse_running_browser()) co_return std::move(*reused);
  for (auto step : {&Launch::open_session, &Launch::claim_runtime, &Launch::prepare_profile,
                    &Launch::start_local_server, &Launch::find_binary}) {
    if (auto done = co_await (launch.*step)(); !done) co_return std::unexpected(done.error());
  }
  co_await launch.take_start_lock();
  for (auto step : {&Launch::prepare_start, &Launch::start_browser, &Launch::bind_browser}) {
    if (auto done = co_await (launch.*step)(); !done) co_return std::unexpected(done.error());
  }
  co_return co_await launch.register_and_hand_over();
}

}  // namespace vorlix::launch
