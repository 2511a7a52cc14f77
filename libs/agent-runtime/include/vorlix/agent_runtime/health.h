#pragma once
// Whether a gateway on a loopback port is up and accepts a token. The gateway's HTTP
// side answers any path without looking at a token, so the check is its WebSocket
// handshake: it sends a challenge, the client answers with a connect request carrying
// the token, and only a gateway holding that token accepts it.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/error.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

struct HealthLimits {
  std::chrono::milliseconds probe{2000};  // one probe, connection to answer
  std::chrono::milliseconds pause{500};   // between probes of the readiness wait
};

enum class ProbeOutcome {
  healthy,         // the gateway accepted the token
  token_refused,   // it answered and refused the token
  unreachable,     // no connection, or it ended before answering
  timeout,         // no answer within the probe's limit
  bad_reply,       // it answered something that is not the gateway's handshake
};

// One probe of ws://127.0.0.1:<port>.
boost::asio::awaitable<ProbeOutcome> probe_gateway(boost::asio::any_io_executor blocking, std::uint16_t port,
                                                   std::string token, std::chrono::milliseconds limit);

// Probes until the gateway accepts the token or `limit` has passed since the start
// (checked before each probe, so the wait may overrun by one probe and one pause);
// HealthProbeFailed with "/_health not 2xx within <limit>" then.
boost::asio::awaitable<RuntimeStatus> wait_ready(runtime::RunTime rt, std::uint16_t port, std::string token,
                                                 std::chrono::milliseconds limit, HealthLimits limits = {});

// A duration as logs and error texts write it: "30s", "1.5s", "500ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace vorlix::agent_runtime
