#pragma once
// Which plugin commands the program's page may call, and from where: the allowed-
// command table (each key with its grants), the denied-command table and the scopes
// plugins work within. The app's own commands (names without "plugin:") are not
// judged here; their dispatcher decides alone.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/ipc.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::desktop {

// Where the calling page was loaded from: the app's own origin, or anywhere else.
enum class PageContext { local, remote };

// One permission for a command: the window labels (glob patterns) and the pages it
// holds for.
struct Grant {
  std::vector<std::string> windows;
  PageContext context = PageContext::local;
  bool operator==(const Grant&) const = default;
};

// Keys are the full command names, "plugin:window|show".
using CommandTable = std::map<std::string, std::vector<Grant>, std::less<>>;

const CommandTable& allowed_commands();
const std::set<std::string, std::less<>>& denied_commands();

// Scopes by plugin name; only the fs plugin has one.
const std::map<std::string, shell::FsScope, std::less<>>& global_scopes();
// The fs plugin's scope, for register_fs_plugin.
shell::FsScope fs_scope();

// The app's own commands are left to their dispatcher.
inline constexpr bool kJudgeAppCommands = false;

// "Command {key} not allowed by ACL"
std::string not_allowed(std::string_view key);

// Whether a window labelled `label` matches `pattern` ('*' any run, '?' one character).
bool label_matches(std::string_view pattern, std::string_view label);

// A denied key is refused; otherwise some grant of the key must hold for the page's
// context and the window's label. Fails with not_allowed(key).
Status judge(std::string_view key, std::string_view window_label, bool local_page);

// For the program's invoke handler: false for a name without "plugin:" (the app's
// dispatcher takes it); otherwise judges the call, runs it through `registry` when
// allowed and answers it in every case (a command without meaning on this system is
// "Command {key} not found"), and returns true.
bool handle_plugin_call(shell::App& app, shell::Invoke& call, const shell::PluginRegistry& registry);

}  // namespace vorlix::desktop
