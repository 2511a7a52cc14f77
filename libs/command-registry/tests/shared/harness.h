#pragma once
// Running dispatches from a test's own thread on the shared test run time.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "vorlix/command_registry/registry.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::command_registry::testing {

// Sets or unsets one environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
