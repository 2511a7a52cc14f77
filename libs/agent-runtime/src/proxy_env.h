#pragma once
// The proxy variables every node child of the gateway starts without: the gateway and
// its installers speak to the cloud and to loopback directly.

#include "vorlix/process/command.h"

namespace vorlix::agent_runtime::detail {

inline constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                                                  "https_proxy", "ALL_PROXY",  "all_proxy"};

// NO_PROXY for a child that must reach loopback directly whatever proxy it is given.
inline constexpr char kLoopbackHosts[] = "localhost,127.0.0.1,::1";

inline void remove_proxy_env(process::Command& cmd) {
  for (const char* name : kProxyVariables) cmd.env_remove(name);
}

}  // namespace vorlix::agent_runtime::detail
