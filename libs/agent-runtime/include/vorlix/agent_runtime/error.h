#pragma once
// The error of the agent runtime's singleton, health, session-guard and coordinator
// operations. Its display texts reach the front end unchanged, so each kind's text is
// fixed here and nowhere else.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::agent_runtime {

enum class RuntimeErrc {
  no_runtime_available,  // nothing healthy to attach to
  health_probe_failed,   // the readiness wait ran out (detail: why)
  io,                    // no home directory, runtime directory or lock file unusable
  no_free_port,          // every port of the gateway's range was taken
  http,                  // an HTTP client could not be made
  install,               // the runtime could not be installed (detail: the whole chain)
  spawn,                 // the gateway could not be started (detail: the whole chain)
  other,                 // a failure with its own text (detail)
};

struct OpenclawRuntimeError {
  RuntimeErrc kind = RuntimeErrc::other;
  // The payload: the text of the text kinds, the system's message of `io`, the
  // client's message of `http`; empty for the kinds without one.
  std::string detail;

  // The text the front end shows, e.g. "io error: home dir not found".
  std::string display() const;
  // For logs: "NoFreePort", "Spawn(\"node exited\")".
  std::string debug() const;
  // The underlying failure: the payload of `io` and `http`, nothing for the others.
  std::optional<std::string> cause() const;
};

template <class T>
using RuntimeResult = std::expected<T, OpenclawRuntimeError>;
using RuntimeStatus = std::expected<void, OpenclawRuntimeError>;

inline std::unexpected<OpenclawRuntimeError> runtime_error(RuntimeErrc kind, std::string detail = {}) {
  return std::unexpected(OpenclawRuntimeError{kind, std::move(detail)});
}

// The name of a kind as logs show it ("NoRuntimeAvailable", "Io", ...).
std::string_view variant_name(RuntimeErrc kind);

// The text that the session guard gives when the signed-in user is no longer the
// gateway's.
inline constexpr std::string_view kIdentityChanged = "OpenClaw session identity changed";

}  // namespace vorlix::agent_runtime
