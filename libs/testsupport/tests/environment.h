#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlix::testsupport::testing_env {

// The variable's value as the test process sees it, or nothing when it is unset.
inline std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace vorlix::testsupport::testing_env
