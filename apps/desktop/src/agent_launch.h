#pragma once
// `launch_browser_agent`: an account's browser started on the cloud's behalf. The cloud
// authorises a launch of the account's browser profile and answers with the whole
// launch record and an open browser session; the record, completed with this app's
// values, runs through the body of `launch_browser`. While the launch runs the browser
// session is renewed every 30 s; a launch that fails reports the session's end once.
//
//   auto info = co_await launch_browser_agent(ctx, agents, account, config);
//   if (!info) co_return Outcome::reject(info.error().message);

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatcher.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/launch_config.h"
#include "vorlix/launch/launch_error.h"
#include "vorlix/launch/launch_params.h"
#include "vorlix/launch/results.h"
#include "vorlix/runtime/clock.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::desktop {

inline constexpr std::chrono::seconds kSessionRenewalEvery{30};

// What agent launches share while the app runs.
struct AgentLaunches {
  // The app's cloud settings: every request of an agent launch goes to the fixed
  // production API, and the launch itself reaches the cloud as `launch_browser` does.
  cloud_client::Settings cloud;
  // The session renewals (one per launch under way, ended with it) and the account
  // guards the launches start.
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  // What the renewals wait on (tests move it by hand).
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
};

// The cloud's launch reply as this app launches it: the members the cloud decides
// (session, profile, proxy, fingerprint, network mode, home page, extensions to install,
// browser kind, display name, URL policy, home tab lock, manual login) taken from the
// reply, the account, API, token and organisation written by the app, no extension
// archive settings. The session token goes onto the home page only when that page is on
// the production API's own origin.
Result<launch::LaunchParams> launch_params_from_reply(const json::Json& reply, const std::string& account_id,
                                                      const cloud_client::Endpoint& production,
                                                      const std::string& token);

// The launch, for the command and for batch tasks; the error names the step and kind that
// stopped it beside the text for the user.
boost::asio::awaitable<launch::LaunchOutcome<launch::BrowserInstanceInfo>> launch_browser_agent(
    CallContext ctx, std::shared_ptr<AgentLaunches> agents, std::string account_id, launch::LaunchConfig config);

// The account's browser as the shared registry records it, read by the registry's own
// reader; nothing when there is no entry or its DevTools port is not a usable port (a
// recorded 74758 is refused, never taken as 9222). Blocking.
std::optional<browser_registry::BrowserState> registered_browser(std::string_view account_id);

TaskBody launch_browser_agent_cmd(std::shared_ptr<AgentLaunches> agents);
// Reads the `config` argument as a LaunchConfig.
RecordReader launch_config_reader();

}  // namespace vorlix::desktop
