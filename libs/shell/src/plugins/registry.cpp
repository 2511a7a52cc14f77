// The table of plugin commands, and how a command name names its plugin.

#include "vorlix/shell/plugin.h"

#include "vorlix/shell/main_thread.h"

namespace vorlix::shell {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}  // namespace

void PluginRegistry::add(std::string key, PluginCommand command) { commands_[std::move(key)] = std::move(command); }

bool PluginRegistry::has(std::string_view key) const { return commands_.find(key) != commands_.end(); }

bool PluginRegistry::handle(App& app, Invoke& call) const {
  // Every plugin command enters here; they touch GTK and the App's tables.
  assert_main_thread("PluginRegistry::handle");
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return false;
  it->second(app, call);
  return true;
}

std::vector<std::string> PluginRegistry::keys() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [key, command] : commands_) out.push_back(key);
  return out;
}

std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return std::pair{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

}  // namespace vorlix::shell
