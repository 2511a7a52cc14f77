#pragma once
// The 27 commands of the browser namespace. They are carried out by the browser verb
// translation; their own handler only reports a command the translation missed.

#include <vector>

#include "vorlix/command_registry/command.h"

namespace vorlix::command_registry::browser_specs {

inline constexpr char kUnhandledBrowserCommand[] =
    "browser.* 命令应由 pw_cli 引擎(dispatch 拦截)处理;未映射命令请补 pw_try";

std::vector<CommandSpec> specs();

}  // namespace vorlix::command_registry::browser_specs
