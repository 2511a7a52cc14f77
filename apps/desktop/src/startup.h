#pragma once
// The life of the desktop program: building the application (plugins, managed state,
// handlers, context), the setup step once the event loop is ready, the tray, the
// main window's close handling and the reaction to session changes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "account_services.h"
#include "app_state.h"
#include "daemon_control.h"
#include "desktop_registry.h"
#include "commands.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/session/watch.h"
#include "vorlix/shell/app.h"

namespace vorlix::desktop {

struct AppLife;
struct QuitSignals;

// Work that other areas of the program plug into start-up and shutdown. Each is
// optional: an area that is not part of the build leaves its place empty.
struct StartupServices {
  // Each hook starts its work on the run time it is given and returns at once.
  // Setup step 1: report browser exits left from earlier runs.
  std::function<void(shell::App&, AccountServices&)> flush_exit_records;
  // Setup step 3: the loopback control server for the command-line program.
  std::function<void(shell::App&, AccountServices&)> start_control_server;
  // Setup step 8: drop registry entries of browsers that are gone.
  std::function<void(shell::App&, AccountServices&)> prune_browser_registry;
  // Setup step 9: install the command-line program for the user.
  std::function<void(shell::App&, const runtime::RunTime&)> install_cli;
  // Agent runtime: stop the gateway this app started (window close), and bring the
  // machine's gateway in line with the signed-in identity (session watcher).
  std::function<void()> shutdown_agent_gateway;
  std::function<void()> reconcile_session_runtime;
  // Whether `user_key` is still the signed-in identity (agent runtime's check).
  std::function<bool(const std::string& user_key)> ensure_current_identity;

  // Called on the main thread once the setup step has succeeded, with the running
  // program's parts (tests drive the real program through it).
  std::function<void(shell::App&, AppLife&)> on_ready;

  std::chrono::milliseconds session_watch_interval{2000};
  // How long shut-down waits for cancelled command tasks to end, and then for the
  // account services' parts to close.
  std::chrono::milliseconds task_drain_limit{5000};
  std::chrono::milliseconds services_close_limit{15000};
  // Where the account services keep what must outlive a run (the app data directory);
  // none: resolved from the environment.
  std::optional<std::filesystem::path> app_data_dir;
};

// What the running program owns besides the App: every long-lived part of it, each
// closed and waited for by `shut_down`, once, on the main thread before the App goes,
// in this order:
//   1. the control server: no local client is answered while the rest closes;
//   2. the command tasks: no new command is taken, running ones are cancelled;
//   3. the session watcher's thread;
//   4. the agent launches' guard loops and session renewals;
//   5. the sweep of browser tool sessions;
//   6. the mail pull, which hands its leases back;
//   7. the remote terminals, after the commands so no open adds one meanwhile;
//   8. the agent gateway, when this app started it (its process group: SIGTERM, then
//      SIGKILL after 500 ms; its pid, port and token files removed);
//   9. the account services, in their own order (see account_services.h), including
//      the browsers' monitors and their local servers;
//  10. the quit signals go back to their default course.
// The run time stops after that, and only then are the parts destroyed.
struct AppLife {
  std::shared_ptr<AccountServices> services;
  std::shared_ptr<Dispatcher> dispatcher;
  // Managed state that holds long-lived work, registered with the App and closed here.
  std::shared_ptr<ControlServerTasks> control = std::make_shared<ControlServerTasks>();
  std::shared_ptr<ToolSessionSweep> sweep = std::make_shared<ToolSessionSweep>();
  std::shared_ptr<MailPullState> mail = std::make_shared<MailPullState>();
  std::shared_ptr<VmSshState> vm = std::make_shared<VmSshState>();
  std::shared_ptr<OpenclawState> openclaw = std::make_shared<OpenclawState>();
  // The agent launches' group (guard loops, session renewals).
  std::shared_ptr<runtime::TaskGroup> agent_launches;
  // Stops the user's gateway (the agent runtime's shutdown); empty: nothing to stop.
  std::function<void()> stop_agent_gateway;
  std::jthread session_watcher;
  // SIGTERM, SIGINT and SIGHUP, while the program runs: they quit through the event loop.
  std::shared_ptr<QuitSignals> quit_signals;
  runtime::RunTime rt;

  // False when a command task or a service outlived its limit. Idempotent.
  bool shut_down(std::chrono::milliseconds task_drain_limit, std::chrono::milliseconds services_close_limit);

 private:
  bool done_ = false;
  bool clean_ = true;
};

inline constexpr char kSessionChangedEvent[] = "vorlix-session-changed";
inline constexpr char kIdentityChangedEvent[] = "vorlix-identity-changed";
inline constexpr char kTrayId[] = "main-tray";
inline constexpr char kTrayTooltip[] = "Vorlix Seller";
inline constexpr char kTrayOpen[] = "tray_open";
inline constexpr char kTrayQuit[] = "tray_quit";

// Per-user socket through which a second launch hands over its arguments.
std::filesystem::path single_instance_socket();

// Builds and runs the application on its own run time; returns the exit status.
int run(std::vector<std::string> args, StartupServices services = {}, CommandServices commands = {},
        shell::AssetHandler assets = {});

// Registers plugins, managed state, handlers, the command dispatcher and the ordered
// shut-down on `builder` (everything `run` does before it starts the event loop).
std::shared_ptr<AppLife> configure(shell::Builder& builder, const StartupServices& services, CommandServices commands,
                                   const runtime::RunTime& rt);

// The pieces of `configure`, exposed for tests.
void register_state(shell::Builder& builder, const AppLife& life);
Status setup(shell::App& app, const StartupServices& services, AppLife& life);
void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event,
                     const StartupServices& services);
// Stops the gateway when this app started it; only tries the state's lock (false when
// it was busy), so a command holding it never freezes the caller.
bool stop_started_gateway(OpenclawState& openclaw, const std::function<void()>& stop);
// From now until `life.shut_down`, SIGTERM, SIGINT and SIGHUP ask the app to exit with
// status 0 through its event loop, as the tray's quit item does.
void quit_on_signals(shell::App& app, AppLife& life);
void on_tray_menu(shell::App& app, const std::string& id);
void on_tray_icon(shell::App& app, const shell::TrayIconEvent& event);
void on_session_change(shell::App& app, const session::watch::Change& change, const StartupServices& services);

// Moves <app data>/extensions/vorlix-helper to extensions/vorlix-chrome-extension
// when only the old one exists.
void migrate_extension_dir(const std::filesystem::path& app_data);

}  // namespace vorlix::desktop
