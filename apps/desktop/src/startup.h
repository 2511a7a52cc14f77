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
#include "commands.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/session/watch.h"
#include "vorlix/shell/app.h"

namespace vorlix::desktop {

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

  std::chrono::milliseconds session_watch_interval{2000};
  // How long shut-down waits for cancelled command tasks to end, and then for the
  // account services' parts to close.
  std::chrono::milliseconds task_drain_limit{5000};
  std::chrono::milliseconds services_close_limit{15000};
  // Where the account services keep what must outlive a run (the app data directory);
  // none: resolved from the environment.
  std::optional<std::filesystem::path> app_data_dir;
};

// What the running program owns besides the App: the account services, the command
// dispatcher and the threads it started. Shut down in one order on the main thread
// before the App goes: stop taking commands, cancel the command tasks, stop and join the
// owned threads, close the account services (see account_services.h). The run time
// stops after that, and only then are the services destroyed.
struct AppLife {
  std::shared_ptr<AccountServices> services;
  std::shared_ptr<Dispatcher> dispatcher;
  std::jthread session_watcher;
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
void register_state(shell::Builder& builder);
Status setup(shell::App& app, const StartupServices& services, AppLife& life);
void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event,
                     const StartupServices& services);
void on_tray_menu(shell::App& app, const std::string& id);
void on_tray_icon(shell::App& app, const shell::TrayIconEvent& event);
void on_session_change(shell::App& app, const session::watch::Change& change, const StartupServices& services);

// Moves <app data>/extensions/vorlix-helper to extensions/vorlix-chrome-extension
// when only the old one exists.
void migrate_extension_dir(const std::filesystem::path& app_data);

}  // namespace vorlix::desktop
