#include "vorlix/launch/monitor.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vorlix/browser_registry/lifecycle.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::launch {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 2s;
constexpr std::int64_t kRoundSeconds = 30;
constexpr std::uint64_t kMaxWindowSeconds = 90;
constexpr auto kHeartbeatLimit = 10s;

class SteadyClock final : public MonitorClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

void print_err(const std::string& line) { std::fputs(line.c_str(), stderr); }

asio::awaitable<Result<int>> post_heartbeat(cloud_client::Endpoint cloud, std::string session_id, std::string token) {
  // The id is one path segment, whatever the cloud put into it.
  auto request = cloud_client::Call::post({"browser-sessions", session_id, "heartbeat"})
                     .with_bearer(std::move(token))
                     .with_limit(kHeartbeatLimit);
  auto reply = co_await cloud_client::async_send(std::move(cloud), std::move(request));
  if (reply) co_return reply->status;
  if (reply.error().status != 0) co_return reply.error().status;
  co_return fail(std::move(reply.error().detail));
}

asio::awaitable<account_claim::SyncResult<json::Json>> runtime_heartbeat(asio::any_io_executor blocking,
                                                                       account_claim::AccountRuntime runtime,
                                                                       std::string token) {
  co_return co_await runtime.heartbeat(blocking, std::move(token));
}

asio::awaitable<Result<std::string>> page_ws(asio::any_io_executor blocking,
                                             std::optional<cdp::BrowserInstance> instance) {
  if (!instance) co_return fail("浏览器实例未确认");
  auto ws = co_await instance->page_ws(blocking);
  if (!ws) co_return fail(ws.error().message());
  co_return *ws;
}

asio::awaitable<Status> extension_archive(asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                          std::string api_token, std::string profile_id,
                                          std::filesystem::path user_data_dir, ExtensionSyncConfig config) {
  co_return co_await run_extension_archive(blocking, std::move(cloud), std::move(api_token), std::move(profile_id),
                                           std::move(user_data_dir), std::move(config),
                                           ExtensionUploadSettings::from_environment());
}

// Everything one monitor keeps between ticks.
struct Watch {
  BrowserMonitor m;
  runtime::RunTime rt;
  std::shared_ptr<process::Child> child;
  std::chrono::steady_clock::time_point last_round, last_confirmation;
  access_policy::AccountStatePolicy current_policy;
  bool revoked_noted = false;

  std::int64_t whole_seconds_since(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::seconds>(m.clock->now() - at).count();
  }

  asio::awaitable<void> record(std::string reason) {
    if (!m.hooks.record_event) co_return;
    auto write = [fn = m.hooks.record_event, account = m.account_id, pid = m.pid, reason = std::move(reason)] {
      fn(account, pid, reason);
    };
    co_await runtime::on_blocking(rt.blocking, std::move(write));
  }

  bool revoked() const { return m.coordinator && m.coordinator->is_revoked(); }
  void revoke(const account_claim::SyncFailure& reason) {
    if (m.coordinator) m.coordinator->revoke(reason);
  }
  void revoke(std::string_view reason) {
    if (m.coordinator) m.coordinator->revoke(reason);
  }

  asio::awaitable<void> answer_stop() {
    if (!m.stop_receiver) co_return;
    auto reply = m.stop_receiver->try_receive();
    if (!reply) co_return;
    co_await record(kReasonExplicitClose);
    bool stopped = false;
    if (child && child->kill(SIGKILL)) {
      auto reap = [c = child] { return c->wait(); };
      auto waited = co_await runtime::on_blocking(rt.blocking, std::move(reap));
      stopped = waited.has_value();
    }
    reply->send(stopped ? Status{} : Status(fail(kStopFailed)));
  }

  asio::awaitable<void> cloud_check() {
    last_round = m.clock->now();
    if (!m.coordinator || !m.hooks.session_heartbeat) co_return;
    auto token = m.coordinator->token();
    if (!token) co_return;

    auto session = co_await m.hooks.session_heartbeat(m.cloud, m.session_id, *token);
    if (!session) co_return;

    bool runtime_ok = false;
    if (m.hooks.runtime_heartbeat) {
      auto lease = co_await m.hooks.runtime_heartbeat(rt.blocking, m.runtime, *token);
      if (lease) {
        runtime_ok = true;
      } else if (!account_claim::network_failure(lease.error().kind)) {
        co_await record(kReasonRuntimeLeaseRejected);
        revoke(lease.error());
      }
    }

    const int status = *session;
    if (status == 403) {
      co_await record(kReasonSession403);
      revoke(kSession403Revoke);
    }
    if (status < 200 || status > 299 || !runtime_ok || !m.hooks.fetch_policy) co_return;

    auto policy = co_await m.hooks.fetch_policy(m.cloud, m.profile_id, *token);
    if (!policy) {
      co_await record(kReasonPolicyFetchFailed + policy.error().message());
      // The cloud may answer the next round: the confirmation window starts again.
      if (policy.error().retryable()) {
        last_confirmation = m.clock->now();
        m.coordinator->fail(kPolicyRetrying, true);
      }
      co_return;
    }
    if (*policy == current_policy) {
      last_confirmation = m.clock->now();
      co_return;
    }
    Status applied = fail("浏览器页面尚未就绪");
    if (m.hooks.page_ws && m.hooks.reconcile) {
      auto endpoint = co_await m.hooks.page_ws(rt.blocking, m.instance);
      if (!endpoint) {
        applied = std::unexpected(endpoint.error());
      } else {
        applied = co_await m.hooks.reconcile(rt.blocking, *endpoint, *policy);
      }
    }
    if (!applied) {
      co_await record(kReasonPolicyReconcileFailed);
      revoke(applied.error().message);
      co_return;
    }
    current_policy = std::move(*policy);
    last_confirmation = m.clock->now();
  }

  // Removes the registry entry only while it is still this browser's, so a monitor of an
  // earlier launch never erases the entry of a relaunch.
  asio::awaitable<void> remove_own_entry() {
    auto remove = [account = m.account_id, pid = m.pid, session = m.session_id] {
      auto done = browser_registry::update_shared_state([&](browser_registry::SharedState& state) {
        auto it = state.find(account);
        if (it == state.end()) return false;
        auto entry = browser_registry::browser_state_of(account, it->second);
        if (entry.pid != pid || entry.session_id.value_or("") != session) return false;
        state.erase(it);
        return true;
      });
      if (!done) print_err(fmt::format("[browser-monitor] account={} registry entry not removed: {}\n", account,
                                       done.error().message));
    };
    co_await runtime::on_blocking(rt.blocking, std::move(remove));
  }

  // What every end of the monitor releases: the stop channel's entry, the claim (through
  // the coordinator), the registry entry and the loopback server.
  void release_children_entry() {
    if (m.hooks.children) m.hooks.children->remove_if_pid(m.account_id, m.pid);
  }
  void stop_local_server() {
    if (m.local_server) m.local_server->stop();
  }

  // Writes the exit record and, with a token, reports the session's end.
  asio::awaitable<void> confirm_exit() {
    if (!m.hooks.confirm_exit) co_return;
    std::optional<std::string> token;
    std::string owner;
    if (m.coordinator) {
      if (auto t = m.coordinator->token()) token = *t;
      owner = m.coordinator->owner();
    }
    auto confirm = [fn = m.hooks.confirm_exit, owner, session = m.session_id, cloud = m.cloud, token] {
      return fn(owner, session, cloud, token ? std::optional<std::string_view>(*token) : std::nullopt);
    };
    auto confirmed = co_await runtime::on_blocking(rt.blocking, std::move(confirm));
    if (!confirmed) print_err(fmt::format("[browser_core] Final Sync 触发失败: {}\n", confirmed.error().message));
  }

  asio::awaitable<void> exit_handling(const process::Output& status) {
    const auto text = exit_status_text(status);
    co_await record(kReasonProcessExited + text);
    print_err(fmt::format("[browser-monitor] account={} pid={} exited status={}\n", m.account_id, m.pid, text));

    auto read_entry = [account = m.account_id] { return browser_registry::get_browser_state(account); };
    auto entry = co_await runtime::on_blocking(rt.blocking, std::move(read_entry));
    if (entry && entry->session_id && *entry->session_id == m.session_id && m.hooks.cancel_login_assist) {
      m.hooks.cancel_login_assist(m.account_id);
    }

    release_children_entry();
    if (m.coordinator) m.coordinator->closed();
    co_await confirm_exit();

    if (m.extension_sync && m.hooks.extension_archive) {
      co_await m.clock->sleep(m.hooks.archive_delay);
      // An upload may take minutes: it waits on the long-wait pool, not the blocking one.
      auto archived = co_await m.hooks.extension_archive(rt.waits, m.cloud, m.api_token, m.profile_id,
                                                         m.user_data_dir, *m.extension_sync);
      if (!archived) {
        print_err(fmt::format("[browser_core] 扩展归档失败（不影响关闭流程）: {}\n", archived.error().message));
      }
    }

    co_await remove_own_entry();
    stop_local_server();
    if (m.temporary_dir) {
      auto remove = [dir = *m.temporary_dir] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      };
      co_await runtime::on_blocking(rt.blocking, std::move(remove));
    }
  }

  // The child's status cannot be read: nothing will ever tell this monitor that the
  // browser ended, so it gives back what it holds instead of leaving it claimed.
  asio::awaitable<void> abandon(const std::string& why) {
    print_err(fmt::format("[browser-monitor] account={} pid={} status unreadable: {}\n", m.account_id, m.pid, why));
    release_children_entry();
    if (m.coordinator) m.coordinator->closed();
    // The cloud still hears that the session ended (or, without a token now, a later start
    // tells it): a session never reported stays open there for good.
    co_await confirm_exit();
    co_await remove_own_entry();
    stop_local_server();
  }

  asio::awaitable<void> run() {
    last_round = last_confirmation = m.clock->now();
    current_policy = m.policy;
    const auto window = confirmation_window(m.lease_seconds).count();
    for (;;) {
      co_await m.clock->sleep(kTick);
      co_await answer_stop();
      const bool is_revoked = revoked();
      if (is_revoked && !revoked_noted) {
        co_await record(kReasonRevokedRetained);
        revoked_noted = true;
      }
      if (!is_revoked) {
        if (whole_seconds_since(last_round) >= kRoundSeconds) co_await cloud_check();
        if (whole_seconds_since(last_confirmation) >= window && !revoked()) {
          co_await record(kReasonConfirmationTimeout);
          revoke(kConfirmationTimeoutRevoke);
        }
      }
      if (!child) {
        co_await abandon("no child");
        co_return;
      }
      auto status = child->try_wait();
      if (!status) {
        co_await abandon(status.error().message);
        co_return;
      }
      if (*status) {
        co_await exit_handling(**status);
        co_return;
      }
    }
  }
};

}  // namespace

std::shared_ptr<MonitorClock> steady_monitor_clock() { return std::make_shared<SteadyClock>(); }

MonitorHooks default_monitor_hooks() {
  MonitorHooks hooks;
  hooks.session_heartbeat = post_heartbeat;
  hooks.runtime_heartbeat = runtime_heartbeat;
  hooks.fetch_policy = access_policy::fetch_state_policy;
  hooks.page_ws = page_ws;
  hooks.reconcile = access_policy::reconcile_account_state_at;
  hooks.extension_archive = extension_archive;
  hooks.record_event = [](std::string_view account, std::uint32_t pid, std::string_view reason) {
    (void)browser_registry::record_browser_event(account, pid, reason);
  };
  return hooks;
}

std::string exit_status_text(const process::Output& status) {
  if (status.signal) {
    const char* name = sigabbrev_np(*status.signal);
    if (name) return fmt::format("signal: {} (SIG{})", *status.signal, name);
    return fmt::format("signal: {}", *status.signal);
  }
  return fmt::format("exit status: {}", status.exit_code);
}

std::chrono::seconds confirmation_window(std::optional<std::uint64_t> lease_seconds) {
  if (!lease_seconds) return std::chrono::seconds(kMaxWindowSeconds);
  return std::chrono::seconds(std::min(*lease_seconds, kMaxWindowSeconds));
}

asio::awaitable<void> monitor_browser(BrowserMonitor monitor, runtime::RunTime rt) {
  Watch watch{std::move(monitor), std::move(rt), nullptr, {}, {}, {}, false};
  if (watch.m.child) watch.child = std::make_shared<process::Child>(std::move(*watch.m.child));
  watch.m.child.reset();
  co_await watch.run();
}

}  // namespace vorlix::launch
