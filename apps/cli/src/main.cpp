// vorlix: one command per run against the running desktop program, its account
// browsers and the cloud. Prints one JSON value, or the error on standard error.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "program.h"
#include "vorlix/cloud_client/endpoint.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  vorlix::cli::Settings settings;
  if (const char* base = std::getenv("VORLIX_CORE_BASE")) settings.core_base = base;
  settings.cloud = vorlix::command_registry::api_http::Settings::of(vorlix::cloud_client::Settings::from_environment());
  const auto outcome = vorlix::cli::run(args, std::move(settings));

  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  // Output that did not reach its reader is not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 1;
  std::fflush(stderr);
  return outcome.exit_status;
}
