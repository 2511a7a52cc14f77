#pragma once
// What the launch engine asks of this machine around the registry: whether a
// browser's process still runs, and which local DevTools port is free.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace vorlix::browser_registry {

// True when a signal could be sent to the process (`kill -0`): it exists and belongs
// to this user. 0 and ids beyond the system's pid range are never alive.
bool is_pid_alive(std::uint32_t pid);

// Whether a listening socket can be bound to 127.0.0.1:port (address reuse on,
// backlog 128); the socket is closed again at once. Port 0 is never free.
bool is_port_free(std::uint16_t port);

inline constexpr std::uint16_t kCdpPortFirst = 9100;
inline constexpr std::uint16_t kCdpPortLast = 9999;

using PortProbe = std::function<bool(std::uint16_t)>;

// The preferred port when it is not in `used` and free; otherwise the first free
// port from 9100 to 9999 not in `used`; nothing when none is. The port is not held.
std::optional<std::uint16_t> allocate_cdp_port_from_list(std::span<const std::uint16_t> used,
                                                         std::optional<std::uint16_t> preferred,
                                                         const PortProbe& probe = is_port_free);

}  // namespace vorlix::browser_registry
