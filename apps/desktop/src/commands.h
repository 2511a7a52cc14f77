#pragma once
// The 66 commands the front end can call, with the bodies the application shell
// owns. Bodies of other areas plug in through CommandServices; until an area is part
// of the build its commands read their arguments and then answer
// "command not available in this build: {name}".

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_launch.h"
#include "desktop_registry.h"
#include "dispatcher.h"
#include "local_files_cmds.h"
#include "login_cmds.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {
struct CoordinatorSettings;
}  // namespace vorlix::agent_runtime

namespace vorlix::desktop {

struct CommandServices {
  // The program's command line as it was started, program path first.
  std::vector<std::string> launch_args;
  // Called on the blocking pool after every successful credential write; it must not
  // hold up the answer (start longer work in the services' background group).
  std::function<void(AccountServices&)> after_session_write;
  // How the command registry reaches the cloud, this program's control endpoint and the
  // Playwright tool; absent: from the environment.
  std::optional<RegistryOptions> registry;
  // Instead of the registry: runs one browser command for an account (tests).
  // Called on the blocking pool.
  std::function<std::expected<json::Json, std::string>(const std::string& command, const std::string& account_id,
                                                       const json::Json& args)>
      registry_dispatch;
  // The browser agent the automatic login hands a stuck page to; empty: the registry's.
  BrowserAgent browser_agent;
  // How the cloud is reached: the production API base, the certificates trusted for it
  // and for extension transfers. Read from the environment once, when the app starts.
  cloud_client::Settings cloud = cloud_client::Settings::from_environment();
  // Certificates trusted for mail servers instead of the system's (test servers only).
  std::optional<std::string> mail_ca_file;
  // Blocking: the person at the machine confirms their presence before a passkey is
  // used. Empty: the operating system's own confirmation.
  std::function<bool()> confirm_presence;
  // The tasks of agent launches and the clock of their session renewals (tests move it
  // by hand); they reach the cloud as `cloud` says.
  AgentLaunches agent_launches;
  // The longest an automatic login's playbook may run (tests shorten it).
  std::chrono::milliseconds login_run_limit = kLoginRunLimit;
  // How the agent gateway is installed, started and reached; absent: the defaults, with
  // the production API's certificates for the core.
  std::shared_ptr<const agent_runtime::CoordinatorSettings> openclaw;
  // Opens a local file with its default application; empty: the desktop's opener.
  FileOpener open_file;
};

std::vector<CommandSpec> command_table(const CommandServices& services, const runtime::RunTime& rt);

inline constexpr char kGreeting[] = "Hello, {}! Welcome to Vorlix.";

}  // namespace vorlix::desktop
