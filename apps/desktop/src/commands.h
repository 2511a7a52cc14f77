#pragma once
// The 66 commands the front end can call, with the bodies the application shell
// owns. Bodies of other areas plug in through CommandServices; until an area is part
// of the build its commands read their arguments and then answer
// "command not available in this build: {name}".

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "vorlix/json/json.h"

namespace vorlix::desktop {

struct CommandServices {
  // The program's command line as it was started, program path first.
  std::vector<std::string> launch_args;
  // Started (detached) after every successful credential write.
  std::function<void()> after_session_write;
  // Runs one browser command of the command registry for an account.
  std::function<std::expected<json::Json, std::string>(const std::string& command, const std::string& account_id,
                                                       const json::Json& args)>
      registry_dispatch;
};

std::vector<CommandSpec> command_table(const CommandServices& services);

inline constexpr char kGreeting[] = "Hello, {}! Welcome to Vorlix.";

}  // namespace vorlix::desktop
