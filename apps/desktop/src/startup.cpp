#include "startup.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "app_assets.h"
#include "app_state.h"
#include "browser_exit.h"
#include "context.h"
#include "desktop_registry.h"
#include "dispatcher.h"
#include "links.h"
#include "page_log.h"
#include "permissions.h"
#include "vorlix/log/file.h"
#include "vorlix/log/log.h"
#include "vorlix/paths/paths.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/shell/plugin.h"
#include "vorlix/window_fit/window_fit.h"

namespace vorlix::desktop {

namespace fs = std::filesystem;

fs::path single_instance_socket() {
  auto runtime = paths::vorlix_runtime_dir();
  return (runtime ? *runtime : fs::path(".vorlix/runtime")) / "seller-instance.sock";
}

void register_state(shell::Builder& builder, const AppLife& life) {
  builder.manage(std::make_shared<SellerDaemonAuth>())
      .manage(std::make_shared<SellerCliOps>())
      .manage(life.control)
      .manage(std::make_shared<PendingSsoResults>())
      .manage(std::make_shared<PendingHandoffTickets>())
      .manage(std::make_shared<CompactMode>())
      .manage(std::make_shared<PageLog>())
      .manage(life.openclaw)
      .manage(life.mail)
      .manage(life.vm)
      .manage(life.sweep);
}

void migrate_extension_dir(const fs::path& app_data) {
  const fs::path old_dir = app_data / "extensions" / "vorlix-helper";
  const fs::path new_dir = app_data / "extensions" / "vorlix-chrome-extension";
  std::error_code ec;
  const bool old_exists = fs::exists(fs::symlink_status(old_dir, ec));
  const bool new_exists = fs::exists(fs::symlink_status(new_dir, ec));
  if (!old_exists || new_exists) return;
  fs::rename(old_dir, new_dir, ec);
  if (!ec) {
    log::info("[migration] 已迁移扩展目录：{} → {}", old_dir.string(), new_dir.string());
  } else {
    log::warn("[migration] vorlix-helper → vorlix-chrome-extension 重命名失败（不影响启动）: {}",
              os_error_text(ec.value()));
  }
}

void on_session_change(shell::App& app, const session::watch::Change& change, const StartupServices& services) {
  (void)app.emit_all(kSessionChangedEvent, nullptr);
  if (!change.identity_changed) return;
  if (services.reconcile_session_runtime) services.reconcile_session_runtime();
  if (auto openclaw = app.state<OpenclawState>()) {
    std::lock_guard lock(openclaw->mutex);
    if (openclaw->bound_user_key && services.ensure_current_identity &&
        !services.ensure_current_identity(*openclaw->bound_user_key)) {
      openclaw->runtime_started = false;
      openclaw->spawned.reset();
      openclaw->bound_user_key.reset();
    }
  }
  (void)app.emit_all(kIdentityChangedEvent, change.user_key ? json::Json(*change.user_key) : json::Json(nullptr));
}

void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event,
                     const StartupServices& services) {
  if (event.kind != shell::WindowEventKind::close_requested) return;
  if (auto compact = app.state<CompactMode>(); compact && compact->on.load(std::memory_order_acquire)) {
    if (event.prevent_close) *event.prevent_close = true;
    (void)window.hide();
    return;
  }
  if (auto openclaw = app.state<OpenclawState>()) (void)stop_started_gateway(*openclaw, services.shutdown_agent_gateway);
}

bool stop_started_gateway(OpenclawState& openclaw, const std::function<void()>& stop) {
  // Only tried: a command holding the state must never freeze the window.
  std::unique_lock lock(openclaw.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (openclaw.runtime_started && stop) stop();
  return true;
}

struct QuitSignals {
  explicit QuitSignals(const boost::asio::any_io_executor& io) : set(io) {}
  boost::asio::signal_set set;
};

void quit_on_signals(shell::App& app, AppLife& life) {
  auto signals = std::make_shared<QuitSignals>(life.rt.io);
  boost::system::error_code ec;
  // A terminal's interrupt, a stop request and the end of the login session.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    signals->set.add(number, ec);
    if (ec) log::warn("[shutdown] signal {} keeps its default course: {}", number, ec.message());
  }
  // One request is enough; later signals are taken and dropped until the set goes, so
  // a second one cannot cut the clean-up short.
  signals->set.async_wait([weak = app.weak_from_this()](const boost::system::error_code& error, int number) {
    if (error) return;
    log::info("[shutdown] signal {}: quitting", number);
    if (auto app = weak.lock(); app && !app->exit(0)) log::warn("[shutdown] exit request could not reach the event loop");
  });
  life.quit_signals = std::move(signals);
}

void on_tray_menu(shell::App& app, const std::string& id) {
  if (id == kTrayOpen) {
    bring_main_forward(app);
  } else if (id == kTrayQuit) {
    // Through the event loop, so the shell's clean-up and the ordered shut-down run.
    // The request fails only once the loop is already ending, which runs them anyway.
    if (!app.exit(0)) log::warn("[tray] exit request could not reach the event loop; it is already ending");
  }
}

void on_tray_icon(shell::App& app, const shell::TrayIconEvent& event) {
  using Kind = shell::TrayIconEvent::Kind;
  if (event.kind == Kind::click && event.button == shell::MouseButton::left && event.state == shell::ButtonState::up) {
    bring_main_forward(app);
  }
}

bool AppLife::shut_down(std::chrono::milliseconds task_drain_limit, std::chrono::milliseconds services_close_limit) {
  if (done_) return clean_;
  done_ = true;
  // 1. Local clients first: no control request is answered while the rest closes.
  if (control && !control->close(task_drain_limit)) log::warn("[shutdown] control requests did not all end in time");
  // 2. Command tasks.
  const bool drained = dispatcher ? dispatcher->shut_down(task_drain_limit) : true;
  // 3. The session watcher.
  if (session_watcher.joinable()) {
    session_watcher.request_stop();
    session_watcher.join();
  }
  // 4. Agent launches: their guards and renewals use the account services.
  if (agent_launches) {
    agent_launches->close();
    if (!agent_launches->wait_idle(task_drain_limit)) log::warn("[shutdown] agent launch tasks did not all end in time");
  }
  // 5. Tool sessions of closed browsers.
  if (sweep && !sweep->close(task_drain_limit)) log::warn("[shutdown] tool-session sweep did not end in time");
  // 6. The mail pull hands its leases back before the run time stops.
  if (mail) mail->close(task_drain_limit);
  // 7. Terminals: their pumps end before the run time's pools stop.
  if (vm && !vm->close(task_drain_limit)) log::warn("[shutdown] VM terminals did not all end in time");
  // 8. The gateway this app started ends with it, however the app ends.
  if (openclaw && !stop_started_gateway(*openclaw, stop_agent_gateway)) {
    log::warn("[shutdown] agent runtime state busy; the gateway is left running");
  }
  // 9. A command task that outlived its limit may still use the services: they stay open.
  const bool closed = drained && services ? services->close(services_close_limit) : drained;
  // 10. Signals take their default course again.
  if (quit_signals) {
    boost::system::error_code ec;
    quit_signals->set.clear(ec);
    quit_signals->set.cancel(ec);
  }
  clean_ = drained && closed;
  return clean_;
}

Status setup(shell::App& app, const StartupServices& services, AppLife& life) {
  const runtime::RunTime& rt = life.rt;
  // 1. Browser exits that earlier runs could not report, and claim ends still owed.
  if (services.flush_exit_records) services.flush_exit_records(app, *life.services);
  life.services->sync.retry_unsent_ends_soon(rt);

  // 2. Fit the main window to its monitor and show it.
  if (auto main = app.get_window(kMainWindow)) {
    if (auto installed = window_fit::install(main); !installed) return installed;
  }

  // 3. The control server for the command-line program.
  if (services.start_control_server) services.start_control_server(app, *life.services);

  // 4. Tell the front end whenever the session file changes. The thread is joined at
  // shut-down, before the App goes; it still holds only a weak handle.
  life.session_watcher = session::watch::start_session_watcher(
      services.session_watch_interval, [weak = app.weak_from_this(), services](const session::watch::Change& change) {
        if (auto app = weak.lock()) on_session_change(*app, change, services);
      });

  // 5. Links: later ones are announced, those the program was opened with only queued.
  app.on_open_url([](shell::App& a, const json::Json& urls) { handle_open_urls(a, urls); });
  queue_start_links(app, app.deep_link_start_urls());

  // 6. The helper extension's directory moved to its new name.
  if (auto data = app.app_data_dir()) migrate_extension_dir(*data);

  // 7. The tray.
  const auto& icon = app.context().default_window_icon;
  if (!icon) return fail("default_window_icon missing");
  shell::TrayConfig tray{kTrayId, kTrayTooltip, *icon, {{kTrayOpen, "打开 Vorlix", true}, {kTrayQuit, "退出", true}}};
  if (auto built = app.build_tray(std::move(tray), on_tray_menu, on_tray_icon); !built) return built;

  // 8. Registry entries of browsers that are no longer running.
  if (services.prune_browser_registry) services.prune_browser_registry(app, *life.services);

  // 9. The command-line program, for the user's shell and the agent gateway.
  if (services.install_cli) services.install_cli(app, rt);

  // From here on a stop request quits through the same path as the tray.
  quit_on_signals(app, life);
  if (services.on_ready) services.on_ready(app, life);
  return {};
}

namespace {

// Builds the context on a thread of its own with a large stack, as the embedded
// assets' tables can be deep; a failure there ends the program with status 101.
shell::Context build_context_on_own_thread(shell::AssetHandler assets) {
  struct Job {
    shell::AssetHandler assets;
    std::optional<shell::Context> context;
    std::string error;
  } job{std::move(assets), std::nullopt, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "vorlix-context");
        try {
          j->context = build_context(std::move(j->assets));
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    log::error("unable to create thread with 8MiB stack");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    log::error("failed to create the generated application context: {}", job.error);
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

std::shared_ptr<AppLife> configure(shell::Builder& builder, const StartupServices& services, CommandServices commands,
                                   const runtime::RunTime& rt) {
  auto life = std::make_shared<AppLife>();
  life->rt = rt;
  // Built after the run time and before any command can arrive; every browser exit of
  // the app is recorded and reported through it.
  AccountServicesOptions options;
  auto data = services.app_data_dir ? Result<fs::path>(*services.app_data_dir) : paths::app_data_dir();
  if (data) options.owed_claim_ends = *data / kOwedClaimEndsFile;
  options.cloud = commands.cloud.production;
  life->services = AccountServices::create(rt, std::move(options));
  life->agent_launches = commands.agent_launches.tasks;
  life->stop_agent_gateway = services.shutdown_agent_gateway;
  life->dispatcher = Dispatcher::create(command_table(commands, rt), rt, life->services);
  auto dispatcher = life->dispatcher;
  builder
      .single_instance({single_instance_socket(),
                        [](shell::App& app, std::vector<std::string> second_args, std::string) {
                          handle_second_launch(app, second_args);
                        }})
      .deep_link({kDeepLinkScheme})
      .plugin("shell")
      .plugin("fs")
      .plugin("dialog")
      .plugin("sql");
  register_state(builder, *life);
  builder.on_window_event([services](shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
    on_window_event(app, window, event, services);
  });
  builder.setup([services, life](shell::App& app) { return setup(app, services, *life); });
  builder.on_shutdown([services, weak = std::weak_ptr<AppLife>(life)](shell::App&, int exit_code) {
    auto owned = weak.lock();
    if (!owned || owned->shut_down(services.task_drain_limit, services.services_close_limit)) return;
    // A task that ignores its cancellation still holds the App or the services: ending
    // here is the only exit that cannot touch them after they are gone.
    log::error("[shutdown] {} command task(s) or account services did not end in time; exiting",
               owned->dispatcher->tasks_running());
    std::_Exit(exit_code);
  });
  // Plugin commands ("plugin:window|show") pass the permission tables; every other name
  // goes to the app's own commands.
  auto plugins = std::make_shared<shell::PluginRegistry>();
  shell::register_app_plugin(*plugins);
  shell::register_event_plugin(*plugins);
  shell::register_window_plugin(*plugins);
  shell::register_webview_plugin(*plugins);
  shell::register_deep_link_plugin(*plugins);
  shell::register_resources_plugin(*plugins);
  shell::register_image_plugin(*plugins);
  shell::register_menu_plugin(*plugins);
  shell::register_tray_plugin(*plugins);
  shell::register_path_plugin(*plugins);
  shell::register_fs_plugin(*plugins, fs_scope());
  shell::register_dialog_plugin(*plugins);
  shell::register_shell_plugin(*plugins);
  builder.invoke_handler([dispatcher, plugins](shell::App& app, shell::Invoke& call) {
    if (handle_plugin_call(app, call, *plugins) || dispatcher->handle(app, call)) return true;
    reject_call(call, {FailureCode::unknown_command, shell::command_not_found(call.command)});
    return true;
  });
  return life;
}

namespace {

// ~/.vorlix/logs/vorlix-seller.log; none when it cannot be had (said on standard error).
std::unique_ptr<log::FileLog> open_app_log() {
  auto dir = paths::vorlix_dir();
  if (!dir) {
    log::warn("[log] 日志文件不可用：{}", dir.error().message);
    return nullptr;
  }
  auto file = log::FileLog::open(*dir / "logs" / log::kAppLogFileName);
  if (!file) {
    log::warn("[log] 日志文件不可用：{}", file.error().message);
    return nullptr;
  }
  log::info("[log] 日志文件：{}", (*file)->path().string());
  return std::move(*file);
}

}  // namespace

int run(std::vector<std::string> args, StartupServices services, CommandServices commands,
        shell::AssetHandler assets) {
  // First, so that everything the program says from here on is in the file too; closed
  // last, after the pools have stopped.
  const auto app_log = open_app_log();
  commands.launch_args = args;
  const std::string api_base = commands.cloud.production.base();
  // The run time outlives the App and the account services: its pools stop only after
  // the event loop, the tasks, the owned threads and the services have ended, and the
  // services are destroyed only once no pool thread runs.
  runtime::Pools pools;
  int status = 0;
  std::shared_ptr<AppLife> life;
  {
    shell::Builder builder;
    life = configure(builder, services, std::move(commands), pools.executors());
    auto context = build_context_on_own_thread(assets ? std::move(assets) : embedded_frontend_assets(api_base));
    status = builder.run(std::move(context), std::move(args));
  }
  // The shell's shut-down hook ran this already, unless the loop never started.
  if (!life->shut_down(services.task_drain_limit, services.services_close_limit)) {
    log::error("[shutdown] account services did not end in time; exiting");
    std::_Exit(status);
  }
  pools.stop();
  life.reset();
  return status;
}

}  // namespace vorlix::desktop
