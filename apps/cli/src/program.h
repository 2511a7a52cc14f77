#pragma once
// One run of the command-line program: the arguments (without the program's name) in,
// what to print and the exit status out.
//
//   vorlix <app> browser <verb> <account_id> [args] [--flags]   the shared command registry
//   vorlix <app> app <verb> [args] [--flags]                    a request to the running app
//   vorlix <app> api <METHOD> <path> [--body '<json>']          a cloud call made by the app
//   vorlix spec                                                 the commands the registry holds
//
// Success prints one JSON value and "\n" on standard output (status 0); failure prints
// "错误: ", the error text and "\n" on standard error (status 1), the text's control
// characters shown as escapes. `-h` and `--help` print {"usage": <the usage>}.

#include <optional>
#include <span>
#include <string>

#include "vorlix/command_registry/api_http.h"
#include "vorlix/command_registry/registry.h"
#include "vorlix/control_client/app_client.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::cli {

// The usage text: six lines joined by "\n", no final newline.
extern const char kUsage[];

struct Settings {
  // VORLIX_CORE_BASE as set (an empty value counts); none: the registry's default base.
  std::optional<std::string> core_base;
  // How the program's own cloud calls reach the cloud (the certificates they trust):
  // VORLIX_CLOUD_CA_FILE and the production API base, as the desktop program reads them.
  command_registry::api_http::Settings cloud;
  // One run needs a few threads only; each is started before the command runs.
  runtime::PoolSizes pools{.io = 2, .blocking = 2};
  // Where the running app's endpoint is found and how long a request to it may take.
  control_client::app_client::Options control;
};

struct Outcome {
  int exit_status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

Outcome run(std::span<const std::string> args, Settings settings);

}  // namespace vorlix::cli
