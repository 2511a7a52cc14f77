#pragma once
// Setting an environment variable for a while and putting the process's own value back.

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlix::testsupport {

// The variable's value, or nothing when it is unset.
inline std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Sets the variable to `value`, or unsets it when `value` is nothing.
inline void restore_env(const char* name, const std::optional<std::string>& value) {
  value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

}  // namespace vorlix::testsupport
