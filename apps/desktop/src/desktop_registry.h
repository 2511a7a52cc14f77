#pragma once
// The desktop program's command registry: the built-in commands, the API catalogue and
// the two app commands, built once and dispatched with the app name "seller", and the
// browser agent's own registry of the built-in commands. Browser commands run through
// the Playwright tool after this very program vouched for the account's browser over
// its control endpoint.
//
//   auto registry = std::make_shared<DesktopRegistry>(rt, RegistryOptions::from_environment());
//   auto tab = co_await registry->dispatch("browser.tab", account, {{"op", "new"}, {"target", url}});

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "login_cmds.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/browser_agent/agent_loop.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/control_client/app_client.h"
#include "vorlix/command_registry/engines.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/command_registry/registry.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/shell/app.h"

namespace vorlix::desktop {

namespace cr = command_registry;

inline constexpr char kDefaultCliApiBase[] = "http://localhost:4100";
inline constexpr char kAppName[] = "seller";

// The apiBase of the per-user config.json when it has one (even empty), else
// "http://localhost:4100". Read afresh at every call; blocks on the file.
std::string cli_api_base();

// app.switch_panel and app.emit.
std::vector<cr::CommandSpec> seller_app_specs();

struct RegistryOptions {
  // The cloud pass-through (catalogue commands, api.request).
  cr::api_http::Settings cloud;
  // How the browser agent's chat proxy is reached (trusted certificates); each run goes
  // to the base it is given.
  cloud_client::Endpoint agent_cloud{kDefaultCliApiBase};
  // Vouching for a browser; empty: this program's control endpoint.
  playwright_runner::pw_cli::Attest attest;
  control_client::app_client::Options app;
  // Where tool sessions and agent task directories are made; empty: the system's.
  std::filesystem::path temp_root;

  static RegistryOptions from_environment();
};

class DesktopRegistry {
 public:
  DesktopRegistry(runtime::RunTime rt, RegistryOptions options);

  const cr::Registry& registry() const { return registry_; }
  const cr::Engines& engines() const { return engines_; }
  const playwright_runner::pw_cli::Runner& runner() const { return runner_; }

  // With the stored session's token (empty token).
  boost::asio::awaitable<cr::CommandResult> dispatch(std::string command, std::string account_id,
                                                     json::Json args) const;
  // With the signed-in user's token.
  boost::asio::awaitable<cr::CommandResult> dispatch_as_user(std::string command, std::string account_id,
                                                             json::Json args, std::string token) const;

  // One browser agent run.
  boost::asio::awaitable<browser_agent::agent_loop::AgentOutcome> run_agent(std::string core_base, std::string token,
                                                                 std::string account_id, std::string task,
                                                                 std::optional<std::string> model,
                                                                 std::uint32_t max_steps) const;
  // The agent the automatic login hands a stuck sign-in page to.
  BrowserAgent login_agent(std::shared_ptr<const DesktopRegistry> self) const;

  // Ends the tool sessions whose browsers are no longer recorded as running (the
  // session's daemon, sockets and private directory).
  boost::asio::awaitable<void> end_stale_sessions() const;

 private:
  runtime::RunTime rt_;
  RegistryOptions options_;
  playwright_runner::pw_cli::Runner runner_;
  cr::Engines engines_;
  cr::Registry registry_;
  cr::Registry agent_registry_;
};

// Ends the tool sessions whose browsers are no longer recorded as running (a record
// whose process is gone counts as closed).
boost::asio::awaitable<void> end_stale_tool_sessions(playwright_runner::pw_cli::Runner runner);

// Managed state: the sweep of tool sessions left by closed browsers, at start (sessions
// of earlier runs) and then every `interval`; closed at shut-down before the run time
// stops.
struct ToolSessionSweep {
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  std::chrono::milliseconds interval = std::chrono::minutes(10);
  // Where the session directories are; empty: the system temporary directory.
  std::filesystem::path temp_root;

  bool close(std::chrono::milliseconds limit) {
    tasks->close();
    return tasks->wait_idle(limit);
  }
};

// Starts the sweep on the app's ToolSessionSweep.
void start_tool_session_sweep(shell::App& app, const runtime::RunTime& rt);

}  // namespace vorlix::desktop
