#include "agent_launch.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "attached_cmds.h"
#include "launch_cmds.h"
#include "launch_failure.h"
#include "account_services.h"
#include "running_browsers.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/http/client.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/url/form.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
namespace cc = vorlix::cloud_client;
using json::Json;
using launch::LaunchError;
using launch::launch_fail;
using Step = LaunchError::Step;
using Kind = LaunchError::Kind;

// The members of the launch reply that are the cloud's to decide. The others name things
// on this machine (a profile directory, extension directories, a throw-away profile) or
// are written by the app below; the cloud never sets them.
constexpr std::string_view kCloudMembers[] = {
    "launchSession", "manualLogin",         "profileId",         "proxyConfig",
    "fingerprintConfig", "networkMode",     "homePageUrl",       "installedExtensions",
    "browserKind",   "accountDisplayName",  "urlPolicy",         "lockHomeTab",
};

std::uint64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The signed-in user's session when it is fresh.
asio::awaitable<std::optional<session::Session>> fresh_session(runtime::RunTime rt) {
  auto read = [] { return session::store::read(); };
  auto stored = co_await runtime::on_blocking(rt.blocking, std::move(read));
  if (!stored || !session::is_fresh(*stored)) co_return std::nullopt;
  co_return stored;
}

// Ends the renewal it was armed with when it goes, however the call ends.
class StopRenewal {
 public:
  struct State {
    std::mutex mutex;
    bool stopped = false;
    std::shared_ptr<asio::steady_timer> wake;  // lives on the renewal's strand
  };

  StopRenewal() = default;
  StopRenewal(const StopRenewal&) = delete;
  StopRenewal& operator=(const StopRenewal&) = delete;
  ~StopRenewal() { stop(); }

  void arm(std::shared_ptr<State> state) { state_ = std::move(state); }
  void stop() {
    if (!state_) return;
    // Held until after the unlock: the renewal may drop the last other hold on the state
    // (and with it the mutex) as soon as it sees the stop.
    const std::shared_ptr<State> state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->stopped = true;
    if (auto wake = state->wake) {
      // Expired for good: a wait under way ends now, and any later one at once.
      asio::post(wake->get_executor(), [wake] { wake->expires_at(asio::steady_timer::time_point::min()); });
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// Every 30 s (the first after 30 s) while the launch runs: POST the browser session's
// heartbeat with the stored session's token when it is fresh. Replies are not looked at.
asio::awaitable<void> renew_session(std::shared_ptr<StopRenewal::State> state, std::shared_ptr<runtime::Clock> clock,
                                    cc::Endpoint production, std::string session_id, runtime::RunTime rt) {
  using namespace asio::experimental::awaitable_operators;
  auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) co_return;
    state->wake = wake;
  }
  for (;;) {
    auto woke = co_await (clock->sleep_for(kSessionRenewalEvery) ||
                          wake->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1 || !std::get<0>(woke)) co_return;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;
    }
    auto fresh = co_await fresh_session(rt);
    if (!fresh) continue;
    auto call = cc::Call::post({"browser-sessions", session_id, "heartbeat"}).with_bearer(fresh->access_token);
    (void)co_await cc::async_send(production, std::move(call));
  }
}

// The account's browser profile as the cloud knows it (the caller gave the account id
// in its place).
// A reply the launch cannot read, with the client's kind for it.
std::unexpected<LaunchError> unreadable(const cc::CloudError& error, std::string message) {
  auto failure = LaunchError::of_cloud(Step::authorise, error, std::move(message));
  failure.kind = Kind::bad_reply;
  return std::unexpected(std::move(failure));
}

asio::awaitable<launch::LaunchOutcome<std::string>> looked_up_profile(const cc::Endpoint& production,
                                                                      const std::string& account_id,
                                                                      const std::string& token) {
  auto call = cc::Call::get({"seller", "shops", account_id}).with_bearer(token);
  auto reply = co_await cc::async_send(production, std::move(call));
  if (!reply) {
    const auto& error = reply.error();
    switch (error.kind) {
      case cc::CloudErrc::throttled:
      case cc::CloudErrc::server:
      case cc::CloudErrc::unauthorized:
      case cc::CloudErrc::rejected:
        if (error.status == 404) co_return account_id;
        co_return std::unexpected(LaunchError::of_cloud(Step::authorise, error, "无权访问该账号环境"));
      case cc::CloudErrc::too_large:
        co_return unreadable(error, "账号响应无效");
      default:
        co_return std::unexpected(LaunchError::of_cloud(Step::authorise, error, "账号环境读取失败"));
    }
  }
  auto body = reply->json();
  if (!body) co_return unreadable(body.error(), "账号响应无效");
  const Json* profile = json::member(*body, "browserProfileId");
  if (!profile || !profile->is_string()) co_return launch_fail(Step::authorise, Kind::bad_reply, "账号未绑定环境");
  co_return profile->get<std::string>();
}

asio::awaitable<launch::LaunchOutcome<Json>> authorised_launch(const cc::Endpoint& production,
                                                               const std::string& profile_id,
                                                               const std::string& token) {
  auto call = cc::Call::post_json({"browser-profiles", profile_id, "launch"}, Json::object()).with_bearer(token);
  auto reply = co_await cc::async_send(production, std::move(call));
  if (!reply) {
    const auto& error = reply.error();
    switch (error.kind) {
      case cc::CloudErrc::throttled:
      case cc::CloudErrc::server:
      case cc::CloudErrc::unauthorized:
      case cc::CloudErrc::rejected:
        co_return std::unexpected(LaunchError::of_cloud(
            Step::authorise, error, fmt::format("启动策略校验失败（{}）", http::status_text(error.status))));
      case cc::CloudErrc::too_large:
        co_return unreadable(error, "启动响应无效");
      default:
        co_return std::unexpected(LaunchError::of_cloud(Step::authorise, error, "启动授权请求失败"));
    }
  }
  auto body = reply->json();
  if (!body) co_return unreadable(body.error(), "启动响应无效");
  co_return std::move(*body);
}

// The DevTools address of the browser on `port`: the registry's when it is the browser's
// own WebSocket endpoint there, else the one the browser reports.
asio::awaitable<std::optional<std::string>> devtools_url(runtime::RunTime rt, std::uint16_t port,
                                                         std::string recorded) {
  if (recorded.starts_with(fmt::format("ws://127.0.0.1:{}/devtools/browser/", port))) co_return recorded;
  auto capturing = cdp::BrowserInstance::capture(rt.blocking, cdp::HttpClient{}, fmt::format("127.0.0.1:{}", port));
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::nullopt;
  co_return captured->ws_endpoint();
}

// The browser session the cloud opened for the launch, and the seller account it guards
// when it names one.
struct OpenedSession {
  std::string id;
  std::optional<std::string> guarded;
};

launch::LaunchOutcome<OpenedSession> opened_session(const Json& reply) {
  const Json* launch_session = json::member(reply, "launchSession");
  const Json* session_id = launch_session ? json::member(*launch_session, "id") : nullptr;
  if (!session_id || !session_id->is_string()) return launch_fail(Step::authorise, Kind::lease_missing, "缺少启动租约");
  OpenedSession opened{session_id->get<std::string>(), std::nullopt};
  if (const Json* seller = json::member(reply, "sellerAccountId"); seller && seller->is_string()) {
    opened.guarded = seller->get<std::string>();
  }
  return opened;
}

// The account guard runs on its own; its outcome is not looked at.
void start_account_guard(const CallContext& ctx, AgentLaunches& agents, const cc::Endpoint& production,
                         std::string account, std::string token) {
  (void)agents.tasks->spawn(ctx.rt.io, [](runtime::RunTime rt, cc::Endpoint production, std::string account,
                                          std::string base, std::string jwt) -> asio::awaitable<void> {
    (void)co_await guard_account(rt, std::move(production), std::move(account), std::move(base), std::move(jwt));
  }(ctx.rt, production, std::move(account), production.base(), std::move(token)));
}

struct RegisteredDevtools {
  std::uint16_t port = 0;
  std::string url;
};

// The browser as the registry records it, read through the registry's own reader: a
// port out of range reads as none, never cut down to another port's number.
asio::awaitable<launch::LaunchOutcome<RegisteredDevtools>> registered_devtools(runtime::RunTime rt,
                                                                                std::string account) {
  auto entry = co_await runtime::on_blocking(rt.blocking, registered_browser, std::move(account));
  if (!entry) co_return launch_fail(Step::monitor, Kind::not_registered, "浏览器运行状态缺失");
  const std::uint16_t port = entry->cdp_port;
  std::string recorded = entry->cdp_url;
  // Named before the co_await: g++ 12 mishandles temporaries inside the expression.
  auto asking = devtools_url(rt, port, std::move(recorded));
  auto cdp_url = co_await std::move(asking);
  if (!cdp_url) co_return launch_fail(Step::monitor, Kind::not_registered, "浏览器运行状态缺失");
  co_return RegisteredDevtools{port, std::move(*cdp_url)};
}

}  // namespace

Result<launch::LaunchParams> launch_params_from_reply(const Json& reply, const std::string& account_id,
                                                      const cc::Endpoint& production, const std::string& token) {
  Json completed = Json::object();
  for (auto key : kCloudMembers) {
    if (const Json* value = json::member(reply, key)) completed[std::string(key)] = *value;
  }
  completed["accountId"] = account_id;
  completed["apiBase"] = production.base();
  completed["apiToken"] = token;
  completed["enterpriseId"] = "";
  completed["extensionSync"] = nullptr;
  if (const Json* home = json::member(reply, "homePageUrl"); home && home->is_string()) {
    const auto& page = home->get_ref<const std::string&>();
    auto with_token = url::append_query_pair(page, "token", token);
    if (!with_token) return fail("首页地址无效");
    // The session token goes only to the production API's own site.
    if (production.same_origin(page)) completed["homePageUrl"] = std::move(*with_token);
  }
  auto params = launch::LaunchParams::from_json(completed);
  if (!params) return fail("启动参数无效");
  return params;
}

asio::awaitable<launch::LaunchOutcome<launch::BrowserInstanceInfo>> launch_browser_agent(
    CallContext ctx, std::shared_ptr<AgentLaunches> agents, std::string account_id, launch::LaunchConfig config) {
  // 1-2. The signed-in user and the production API.
  auto user = co_await fresh_session(ctx.rt);
  if (!user) co_return launch_fail(Step::request, Kind::signed_out, "请先登录客户端");
  const std::string token = user->access_token;
  const cc::Endpoint& production = agents->cloud.production;
  if (!production.valid()) co_return launch_fail(Step::request, Kind::unavailable, "网络客户端不可用");

  // 3. The profile; the account id in its place asks the cloud for it.
  std::string profile_id = config.profile_id;
  if (profile_id == account_id) {
    auto looked_up = co_await looked_up_profile(production, account_id, token);
    if (!looked_up) co_return std::unexpected(looked_up.error());
    profile_id = std::move(*looked_up);
  }

  // 4-5. The cloud authorises the launch and opens the browser session.
  auto reply = co_await authorised_launch(production, profile_id, token);
  if (!reply) co_return std::unexpected(reply.error());
  auto opened = opened_session(*reply);
  if (!opened) co_return std::unexpected(opened.error());
  const std::string& session = opened->id;
  const std::string account = opened->guarded.value_or(account_id);

  // 6. The session is renewed until this call ends, however it ends.
  StopRenewal renewal;
  auto renewal_state = std::make_shared<StopRenewal::State>();
  renewal.arm(renewal_state);
  (void)agents->tasks->spawn(ctx.rt.io, renew_session(renewal_state, agents->clock, production, session, ctx.rt));

  // 7-8.
  auto params = launch_params_from_reply(*reply, account, production, token);
  if (!params) co_return launch_fail(Step::authorise, Kind::bad_reply, params.error().message);

  // 9. A failed launch reports the session's end once; its outcome is not looked at.
  auto launching = launch_browser_with(ctx, agents->cloud, std::move(*params));
  auto launched = co_await std::move(launching);
  if (!launched) {
    auto end = cc::Call::post_json({"browser-sessions", session, "end"}, Json::object()).with_bearer(token);
    (void)co_await cc::async_send(production, std::move(end));
    co_return std::unexpected(launched.error());
  }

  // 10-11. The account guard, and the browser as the registry records it.
  if (opened->guarded) start_account_guard(ctx, *agents, production, *opened->guarded, token);
  auto devtools = co_await registered_devtools(ctx.rt, account);
  if (!devtools) co_return std::unexpected(devtools.error());

  // 12-13.
  launch::BrowserInstanceInfo info;
  info.account_id = account;
  info.profile_id = profile_id;
  info.pid = launched->pid;
  info.cdp_port = devtools->port;
  info.cdp_url = std::move(devtools->url);
  info.user_data_dir = launched->user_data_dir;
  info.started_at = now_seconds();
  info.status = "ready";
  info.launched_by = launch::kLauncherMarker;
  ctx.services.running.insert(info);

  // 14. The renewal ends as `renewal` goes.
  co_return info;
}

std::optional<browser_registry::BrowserState> registered_browser(std::string_view account_id) {
  auto entry = browser_registry::get_browser_state(account_id);
  if (!entry || entry->cdp_port == 0) return std::nullopt;
  return entry;
}

RecordReader launch_config_reader() {
  return [](const Json& value) -> Result<Json> {
    auto read = launch::LaunchConfig::from_json(value);
    if (!read) return std::unexpected(read.error());
    return value;
  };
}

TaskBody launch_browser_agent_cmd(std::shared_ptr<AgentLaunches> agents) {
  return [agents](CallContext ctx) -> asio::awaitable<Outcome> {
    auto config = launch::LaunchConfig::from_json(*ctx.args.value("config"));
    if (!config) co_return Outcome::reject({FailureCode::invalid_argument, config.error().message});
    auto launching = launch_browser_agent(ctx, agents, ctx.args.text("accountId"), std::move(*config));
    auto info = co_await std::move(launching);
    if (!info) co_return launch_rejection(info.error());
    co_return Outcome::resolve(info->to_json());
  };
}

}  // namespace vorlix::desktop
