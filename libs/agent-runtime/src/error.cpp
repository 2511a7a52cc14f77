/*
 * Turns runtime error values into text: a readable message, a debug form built on the variant
 * name, an optional cause, and the joined chain of a step error. Each result depends only on the
 * error's own kind and detail, or on its chain, so these calls can be made in any order.
 */
#include "vorlix/agent_runtime/error.h"

#include <fmt/format.h>

#include "vorlix/agent_runtime/step_error.h"

namespace vorlix::agent_runtime {

std::string_view variant_name(RuntimeErrc kind) {
  switch (kind) {
    case RuntimeErrc::no_runtime_available: return "NoRuntimeAvailable";
    case RuntimeErrc::health_probe_failed: return "HealthProbeFailed";
    case RuntimeErrc::io: return "Io";
    case RuntimeErrc::no_free_port: return "NoFreePort";
    case RuntimeErrc::http: return "Http";
    case RuntimeErrc::install: return "Install";
    case RuntimeErrc::spawn: return "Spawn";
    case RuntimeErrc::other: return "Other";
  }
  // Reached only by a value outside the listed enumerators, such as a cast integer; it reads as
  // "Other".
  return "Other";
}

std::string OpenclawRuntimeError::display() const {
  switch (kind) {
    case RuntimeErrc::no_runtime_available:
      return "openclaw runtime not available \u2014 start vorlix-launcher first";
    case RuntimeErrc::health_probe_failed:
      return fmt::format("openclaw runtime token mismatch / health probe failed: {}", detail);
    case RuntimeErrc::io: return fmt::format("io error: {}", detail);
    case RuntimeErrc::no_free_port: return "no free port in OpenClaw range 18789..18900";
    case RuntimeErrc::http: return fmt::format("http error: {}", detail);
    case RuntimeErrc::install: return fmt::format("openclaw runtime install failed: {}", detail);
    case RuntimeErrc::spawn: return fmt::format("openclaw runtime spawn failed: {}", detail);
    case RuntimeErrc::other: return detail;
  }
  return detail;
}

// The two kinds whose display() text ignores detail print as a bare name. The rest print name and
// quoted detail: io with detail a"b gives Io("a\"b"). Only quotes and backslashes are escaped, so
// a newline in detail stays a raw newline.
std::string OpenclawRuntimeError::debug() const {
  if (kind == RuntimeErrc::no_runtime_available || kind == RuntimeErrc::no_free_port) {
    return std::string(variant_name(kind));
  }
  std::string quoted;
  for (char c : detail) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("{}(\"{}\")", variant_name(kind), quoted);
}

// For these two kinds display() already ends with the same detail, so printing both the message
// and the cause repeats it.
std::optional<std::string> OpenclawRuntimeError::cause() const {
  if (kind == RuntimeErrc::io || kind == RuntimeErrc::http) return detail;
  return std::nullopt;
}

std::string StepError::full() const {
  std::string out;
  for (const auto& text : chain) {
    // The test is on the text so far, not on the position: {"", "a", "b"} gives "a: b", while
    // {"a", "", "b"} gives "a: : b".
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

}  // namespace vorlix::agent_runtime
