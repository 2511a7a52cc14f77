#pragma once
// Running dispatches from a test's own thread on the shared test run time.

#include <string>
#include <utility>

#include "vorlix/command_registry/registry.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::command_registry::testing {

inline Engines test_engines() {
  Engines engines;
  engines.rt = testsupport::run_time();
  return engines;
}

inline CommandResult run(const Registry& registry, std::string name, json::Json args, CommandCtx ctx = {},
                         Engines engines = test_engines()) {
  return testsupport::block_on(registry.dispatch(std::move(name), std::move(args), std::move(ctx), std::move(engines)));
}

}  // namespace vorlix::command_registry::testing
