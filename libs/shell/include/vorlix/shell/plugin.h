#pragma once
// Commands of the shell's plugins, called from the page as "plugin:<name>|<command>"
// (e.g. "plugin:window|set_size"). The application decides which of them a page may
// call; the registry only runs a command that was let through.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/ipc.h"

namespace vorlix::shell {

// Runs one plugin command and answers through call.responder (now or later, from any
// thread). Runs on the main thread.
using PluginCommand = std::function<void(App& app, Invoke& call)>;

class PluginRegistry {
 public:
  // key: the full command name, "plugin:window|show".
  void add(std::string key, PluginCommand command);
  bool has(std::string_view key) const;
  // False when no command is registered under call.command.
  bool handle(App& app, Invoke& call) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, PluginCommand, std::less<>> commands_;
};

// "plugin:window|set_size" → {"window", "set_size"}; nothing for other names.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view name);

// Path patterns a file-system command may touch: a path must match one allowed
// pattern and no denied one (see fs plugin).
struct FsScope {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// Registration of each plugin's commands, one function per plugin.
void register_app_plugin(PluginRegistry& registry);
void register_event_plugin(PluginRegistry& registry);
void register_window_plugin(PluginRegistry& registry);
void register_webview_plugin(PluginRegistry& registry);
void register_deep_link_plugin(PluginRegistry& registry);
void register_resources_plugin(PluginRegistry& registry);
void register_image_plugin(PluginRegistry& registry);
void register_menu_plugin(PluginRegistry& registry);
void register_tray_plugin(PluginRegistry& registry);
void register_path_plugin(PluginRegistry& registry);
void register_fs_plugin(PluginRegistry& registry, FsScope scope);
void register_dialog_plugin(PluginRegistry& registry);
void register_shell_plugin(PluginRegistry& registry);

// Opens a local file with the desktop's default application, as the shell plugin opens
// addresses: detached, its own process group, reaped on the main loop. Which files may
// be opened is the caller's decision; the page's shell-open rule never admits a path.
Status open_with_default_app(const std::string& path);

}  // namespace vorlix::shell
