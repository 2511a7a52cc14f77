// vorlix-seller: the desktop workstation.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account_services.h"
#include "browser_cmds.h"
#include "browser_exit.h"
#include "cli_install_step.h"
#include "daemon_control.h"
#include "desktop_registry.h"
#include "runtime_attest.h"
#include "vorlix/runtime/blocking.h"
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
  // stored credential (so do claim ends still owed, which a new sign-in may now send);
  // the report blocks on files and the network.
  auto flush_exits = [production = commands.cloud.production](AccountServices& account) {
    auto flush = [](AccountServices& account,
                    vorlix::cloud_client::Endpoint production) -> boost::asio::awaitable<void> {
      auto work = [exits = &account.exits, production] { exits->flush_current(production); };
      co_await vorlix::runtime::on_blocking(account.rt.blocking, std::move(work));
    };
    (void)account.background->spawn(account.rt.io, flush(account, production));
  };
  StartupServices services;
  services.flush_exit_records = [flush_exits](vorlix::shell::App&, AccountServices& account) { flush_exits(account); };
  services.prune_browser_registry = [](vorlix::shell::App& app, AccountServices& account) {
    start_registry_pruning(account);
    // Tool sessions of browsers that closed (also in earlier runs) end.
    start_tool_session_sweep(app, account.rt);
  };
  services.start_control_server = [cloud = commands.cloud](vorlix::shell::App& app, AccountServices& account) {
    ControlServerStart start;
    start.serve.cloud = vorlix::command_registry::api_http::Settings::of(cloud);
    start.attest = [rt = account.rt, sync = &account.sync](std::string account_id) {
      return runtime_attest(std::move(account_id), AttestDeps{rt, sync, {}});
    };
    start_control_server(app, account.rt, std::move(start));
  };
  services.install_cli = start_cli_install;
  // The user's agent gateway: stopped when the main window closes (if this app started
  // it), and kept with the signed-in identity when the session changes.
  services.shutdown_agent_gateway = [] { (void)vorlix::agent_runtime::shutdown_singleton(); };
  services.reconcile_session_runtime = [] { (void)vorlix::agent_runtime::reconcile_session_runtime(); };
  services.ensure_current_identity = [](const std::string& user_key) {
    return vorlix::agent_runtime::ensure_current_identity(user_key).has_value();
  };
  commands.after_session_write = [flush_exits](AccountServices& account) {
    flush_exits(account);
    account.sync.retry_unsent_ends_soon(account.rt);
  };
  return run(std::move(args), std::move(services), std::move(commands));
}
