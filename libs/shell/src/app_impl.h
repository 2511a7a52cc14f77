#pragma once
// The App handed to the setup step, handlers and command bodies, for one run.

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "gtk_window.h"
#include "plugin_tables.h"
#include "tray.h"
#include "vorlix/shell/app.h"

namespace vorlix::shell::detail {

struct AppParts {
  Context context;
  std::vector<std::string> args;
  std::vector<std::string> plugins;
  std::vector<std::string> deep_link_schemes;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  WindowEventFn on_window_event;
  InvokeHandler invoke_handler;
};

// Calls that touch windows, the tray or handlers assert that they run on the main
// thread; emit_all, post_to_main, exit and the read-only ones may come from anywhere.
class AppImpl final : public App, public Core {
 public:
  explicit AppImpl(AppParts parts);
  ~AppImpl() override;

  std::shared_ptr<Window> get_window(const std::string& label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Status emit_all(std::string_view event, const json::Json& payload) override;
  void post_to_main(std::function<void()> work) override;
  bool exit(int code) override;
  const Context& context() const override { return parts_.context; }
  const std::vector<std::string>& plugins() const override { return parts_.plugins; }
  Result<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::vector<std::string> deep_link_start_urls() const override;
  void on_open_url(OpenUrlFn handler) override;
  Status build_tray(TrayConfig config, TrayMenuFn on_menu, TrayIconFn on_icon) override;
  void tray_menu_event(const std::string& id) override;
  void tray_icon_event(const TrayIconEvent& event) override;

  // Core, for the plugins.
  GtkWindow* native_window(const Window& window) override;
  WebKitWebView* web_view(const Window& window) override;
  std::shared_ptr<Window> window_of(GtkWindow* native) override;
  Result<std::unique_ptr<Tray>> make_tray(const std::string& id) override;
  PluginTables& plugin_tables() override { return plugin_tables_; }

  // Creates the configured windows on `web_context`.
  Status create_windows(WebKitWebContext* web_context);
  // Runs the event loop until exit() or the last window closes; the exit status.
  int run_loop();
  // Ends the loop with `code` (the first request wins); main thread only.
  void quit(int code);
  // Stops taking requests, drops what the plugins keep and closes the tray and every
  // window; main thread only.
  void shut_down();

 private:
  void window_destroyed(const std::string& label);
  GtkWindowImpl* own_window(const Window& window) const;

  AppParts parts_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;  // in creation order
  std::unique_ptr<Tray> tray_;
  PluginTables plugin_tables_;
  OpenUrlFn on_open_url_;
  TrayMenuFn on_tray_menu_;
  TrayIconFn on_tray_icon_;
  std::atomic<bool> accepting_{true};  // exit()/emit_all() reach the loop
  bool in_loop_ = false;
  bool shutting_down_ = false;
  std::optional<int> exit_code_;
};

}  // namespace vorlix::shell::detail
