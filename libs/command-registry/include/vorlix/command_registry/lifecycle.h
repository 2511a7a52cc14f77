#pragma once
// Starting, stopping and inspecting account browsers. Launch and close are requests to
// the running desktop program; list and status read the shared browser state file and
// need neither the desktop program nor a credential.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/browser_registry/state.h"
#include "vorlix/command_registry/command.h"
#include "vorlix/command_registry/engines.h"

namespace vorlix::command_registry::lifecycle {

// lifecycle.launch, lifecycle.close, lifecycle.list, lifecycle.status.
std::vector<CommandSpec> specs();

// Whether the browser an entry records still runs: its pid answers the null signal
// and, when the entry names a DevTools port, the browser on that port still reports
// the recorded endpoint and owns that pid (a recycled pid alone proves nothing).
asio::awaitable<bool> is_recorded_browser_alive(browser_registry::BrowserState entry, Engines engines);

// {"running": [{"accountId", "cdpPort", "cdpUrl", "pid"}, ...]}.
asio::awaitable<CommandResult> list(json::Json args, CommandCtx ctx, Engines engines);
// {"accountId", "cdpPort", "cdpUrl", "pid", "profileId", "running": true}, or
// {"accountId", "running": false}.
asio::awaitable<CommandResult> status(json::Json args, CommandCtx ctx, Engines engines);

}  // namespace vorlix::command_registry::lifecycle
