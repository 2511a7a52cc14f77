// vorlix-seller: the desktop workstation.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account_services.h"
#include "browser_cmds.h"
#include "browser_exit.h"
#include "cli_install_step.h"
#include "context.h"
#include "daemon_control.h"
#include "runtime_attest.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/runtime.h"
#include "startup.h"
#include "watchdog.h"

int main(int argc, char** argv) {
  using namespace vorlix::desktop;
  std::vector<std::string> args(argv, argv + argc);
  if (is_watchdog_mode(args)) {
    if (auto pid = watchdog_pid(args)) run_browser_watchdog(*pid);
    return 0;
  }

  // Browser exits that could not be reported yet go out at start and after every
  // stored credential (so do claim ends still owed, which a new sign-in may now send);
  // the report blocks on files and the network.
  auto flush_exits = [](AccountServices& account) {
    auto flush = [](AccountServices& account) -> boost::asio::awaitable<void> {
      auto work = [exits = &account.exits] { exits->flush_current(production_api_base()); };
      co_await vorlix::runtime::on_blocking(account.rt.blocking, std::move(work));
    };
    (void)account.background->spawn(account.rt.io, flush(account));
  };
  StartupServices services;
  services.flush_exit_records = [flush_exits](vorlix::shell::App&, AccountServices& account) { flush_exits(account); };
  services.prune_browser_registry = [](vorlix::shell::App&, AccountServices& account) {
    start_registry_pruning(account);
  };
  services.start_control_server = [](vorlix::shell::App& app, AccountServices& account) {
    ControlServerStart start;
    start.serve.cloud = vorlix::command_registry::api_http::Settings::of(vorlix::cloud_client::Settings::from_environment());
    start.attest = [rt = account.rt, sync = &account.sync](std::string account_id) {
      return runtime_attest(std::move(account_id), AttestDeps{rt, sync, {}});
    };
    start_control_server(app, account.rt, std::move(start));
  };
  services.install_cli = start_cli_install;
  CommandServices commands;
  commands.after_session_write = [flush_exits](AccountServices& account) {
    flush_exits(account);
    account.sync.retry_unsent_ends_soon(account.rt);
  };
  return run(std::move(args), std::move(services), std::move(commands));
}
