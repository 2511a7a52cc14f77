#pragma once
// The address of a running gateway as the front end receives it, and attaching to the
// user's gateway through its runtime files.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/error.h"
#include "vorlix/agent_runtime/health.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

struct OpenclawEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string ws_url;    // "ws://127.0.0.1:<port>"
  std::string token;
  std::string version;   // the runtime version a spawn started; empty when attached

  static OpenclawEndpoint make(std::uint16_t port, std::string token, std::string version);
  // {"base_url", "ws_url", "token", "version"} in this order.
  json::Json to_json() const;
  bool operator==(const OpenclawEndpoint&) const = default;
};

// The gateway named by openclaw.port and openclaw.token, once the port's listening
// socket is proven to belong to the process openclaw.pid names and that process is this
// user's gateway (only then is the token sent), and the gateway has proved that it
// accepts the token (one probe within `limits.probe`). NoRuntimeAvailable for anything
// else but a missing home directory (Io); the files of a listener that failed the proof
// stay for the next start's clean-up, which runs under the spawn lock. The bound user
// key is not looked at.
boost::asio::awaitable<RuntimeResult<OpenclawEndpoint>> try_attach_existing(runtime::RunTime rt,
                                                                           HealthLimits limits = {});

}  // namespace vorlix::agent_runtime
