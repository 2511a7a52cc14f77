// The start of an account browser and the proof that the browser answering on its
// DevTools port is the launch's own child, not another program's.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "engine_internal.h"
#include "vorlix/cdp/session.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::launch::detail {
namespace {

namespace asio = boost::asio;
namespace reg = vorlix::browser_registry;
namespace bl = vorlix::browser_launcher;
using access_policy::AccountStatePolicy;
using Step = LaunchError::Step;
using Kind = LaunchError::Kind;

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

// The browser's switches for a start on `port`.
std::vector<std::string> arguments_for(const bl::BrowserLauncher& launcher, bl::LaunchSpec& spec,
                                       const AccountStatePolicy& policy, std::uint16_t port) {
  spec.cdp_port = port;
  auto out = launcher.build_args(spec);
  if (!policy.allow_local_passkeys) out.emplace_back("--vorlix-managed-passkeys-only");
  return out;
}

}  // namespace

void StartingBrowser::kill() {
  if (!child) return;
  (void)child->kill(SIGKILL);
  (void)child->wait();
  child.reset();
}

// Spawns the browser and proves that the browser answering on its port is this
// child. The start lock keeps this process's launches apart, but another program may
// still take a port between the check that it is free and the browser's own bind.
// The browser then listens elsewhere and that program answers on the port: such a
// start ends at the ownership proof and is made again on another port, a few times.
asio::awaitable<LaunchOutcome<StartedBrowser>> start_browser(
    const LaunchEnv& env, const BrowserLaunchParams& p, const BrowserBinary& binary, bl::LaunchSpec spec,
    const AccountStatePolicy& policy, PortChoice ports, const account_claim::AccountRuntime& claim,
    sync_engine::Coordinator& co, StartingBrowser& starting) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kPortAttempts = 3;
  const auto blocking = env.rt.blocking;
  auto check_owner = [claim] { return claim.verify_local_owner(); };
  for (int attempt = 1;; ++attempt) {
    auto command = process::command(binary.path);
    command.args(arguments_for(*binary.launcher, spec, policy, ports.port));
    for (auto& pair : spec.process_envs()) command.env(pair.first, pair.second);
    // A Chromium says on its standard error when its DevTools server listens, and
    // writes no port file when it is given the port.
    const bool announces = binary.kind != bl::BrowserKind::lightpanda;
    if (announces) command.stderr_(process::Stdio::piped);
    auto child = command.spawn();
    if (!child) {
      co_return launch_fail(Step::process, Kind::spawn,
                            fmt::format("启动浏览器失败 (kind={}): {}", binary.kind.id(), child.error().message));
    }
    starting.child.emplace(std::move(*child));
    const auto pid = static_cast<std::uint32_t>(starting.child->pid());
    co.set_port(ports.port);
    std::shared_ptr<runtime::Wakeup> heard;
    if (announces) {
      heard = std::make_shared<runtime::Wakeup>();
      (void)read_browser_output(env.services->browser_output_tasks(), env.rt.io, starting.child->take_stderr(),
                                ports.port, heard);
    }

    // Readiness: DevTools and the proxy, side by side.
    auto both = co_await (
        wait_for_cdp_reply(env.rt, ports.port, env.timings.ready_limit, env.timings.ready_retry, std::move(heard)) &&
        probe_proxy_ready(p.proxy, p.network_mode, env.timings));
    const auto& ready = std::get<0>(both);
    if (!ready) {
      starting.kill();
      co_return launch_fail(Step::readiness, Kind::not_ready, "浏览器未就绪，无法确认会话恢复，请重新启动");
    }
    auto status = starting.child->try_wait();
    if (!status) {
      starting.kill();
      co_return launch_fail(Step::process, Kind::exited, "无法确认浏览器进程状态");
    }
    if (*status) {
      starting.child.reset();  // reaped already
      co_return launch_fail(Step::process, Kind::exited, "浏览器进程已退出，不能复用其他浏览器的调试端口");
    }

    // The version reply that ended the wait names the browser's endpoint; it is not
    // asked for again. The first process proof and the owner-file check do not depend
    // on each other and run together; their failures are told in the order of the
    // steps, and the process is proven once more after the owner check.
    auto captured =
        cdp::BrowserInstance::from_version_reply(fmt::format("127.0.0.1:{}", ports.port), ready->status, ready->body);
    if (!captured) co_return std::unexpected(LaunchError::of_devtools(Step::readiness, captured.error()));
    auto [proven, checked] =
        co_await (captured->verify_process(blocking, pid) && runtime::on_blocking(blocking, check_owner));
    if (proven) co_return StartedBrowser{pid, ports.port, std::move(*captured), std::move(checked)};
    if (proven.error().kind != cdp::CdpErrc::process_foreign || attempt == kPortAttempts ||
        !co_await another_programs_browser(blocking, captured->ws_endpoint(), starting.child->pid())) {
      co_return std::unexpected(LaunchError::of_devtools(Step::process, proven.error()));
    }
    // Another program's browser answers on the port: this child never got it.
    starting.kill();
    ports.avoided.push_back(ports.port);
    auto next = reg::allocate_cdp_port_from_list(ports.avoided, std::nullopt, ports.probe);
    if (!next) co_return launch_fail(Step::process, Kind::no_port, "没有可用 CDP 端口（9100-9999 均已占用）");
    ports.port = *next;
  }
}

}  // namespace vorlix::launch::detail
