// vorlix-seller: the desktop workstation.

#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "browser_cmds.h"
#include "browser_exit.h"
#include "cli_install_step.h"
#include "daemon_control.h"
#include "desktop_registry.h"
#include "runtime_attest.h"
#include "vorlix/runtime/runtime.h"
#include "startup.h"
#include "vorlix/agent_runtime/session_guard.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "watchdog.h"

int main(int argc, char** argv) {
  using namespace vorlix::desktop;
  std::vector<std::string> args(argv, argv + argc);
  if (is_watchdog_mode(args)) {
    if (auto pid = watchdog_pid(args)) run_browser_watchdog(*pid);
    return 0;
  }

  // How the cloud is reached, read once.
  CommandServices commands;
  // Browser exits that could not be reported yet go out at start and after every
  // stored credential; the report blocks on files and the network.
  auto flush_exits = [production = commands.cloud.production](const vorlix::runtime::RunTime& rt) {
    boost::asio::post(rt.blocking, [production] { browser_exit::flush_current(production); });
  };
  StartupServices services;
  services.flush_exit_records = [flush_exits](vorlix::shell::App&, const vorlix::runtime::RunTime& rt) {
    flush_exits(rt);
  };
  services.prune_browser_registry = [](vorlix::shell::App& app, const vorlix::runtime::RunTime& rt) {
    start_registry_pruning(rt);
    // Tool sessions of browsers that closed (also in earlier runs) end.
    start_tool_session_sweep(app, rt);
  };
  services.start_control_server = [cloud = commands.cloud](vorlix::shell::App& app,
                                                            const vorlix::runtime::RunTime& rt) {
    ControlServerStart start;
    start.serve.cloud = vorlix::command_registry::api_http::Settings::of(cloud);
    start.attest = [rt](std::string account_id) {
      return runtime_attest(std::move(account_id), AttestDeps{rt, &vorlix::cookie_sync::registry(), {}});
    };
    start_control_server(app, rt, std::move(start));
  };
  services.install_cli = start_cli_install;
  // The user's agent gateway: stopped when the main window closes (if this app started
  // it), and kept with the signed-in identity when the session changes.
  services.shutdown_agent_gateway = [] { (void)vorlix::agent_runtime::shutdown_singleton(); };
  services.reconcile_session_runtime = [] { (void)vorlix::agent_runtime::reconcile_session_runtime(); };
  services.ensure_current_identity = [](const std::string& user_key) {
    return vorlix::agent_runtime::ensure_current_identity(user_key).has_value();
  };
  commands.after_session_write = flush_exits;
  return run(std::move(args), std::move(services), std::move(commands));
}
