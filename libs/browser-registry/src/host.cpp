/*
 * Answers come from the kernel at the moment of asking: a null signal for a process id, a trial
 * bind and listen for a port. The allocator keeps no record of what it hands out and reaches the
 * port check through its probe argument, so a caller can substitute another check.
 */
#include "vorlix/browser_registry/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <set>

namespace vorlix::browser_registry {

bool is_pid_alive(std::uint32_t pid) {
  // kill(2) reads a negative pid as a process group and 0 as our own group; an id
  // beyond pid_t's range must not turn into either.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only runs the existence and permission checks; an exited child
  // not yet reaped still counts as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool is_port_free(std::uint16_t port) {
  if (port == 0) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
  ::close(fd);
  return free;
}

std::optional<std::uint16_t> allocate_cdp_port_from_list(std::span<const std::uint16_t> used,
                                                         std::optional<std::uint16_t> preferred,
                                                         const PortProbe& probe) {
  const std::set<std::uint16_t> taken(used.begin(), used.end());
  // With 9100 and 9101 in `used` and 9100 preferred, 9100 is refused without a probe and the scan
  // probes 9102 first.
  if (preferred && !taken.contains(*preferred) && probe(*preferred)) return preferred;
  for (std::uint32_t port = kCdpPortFirst; port <= kCdpPortLast; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    if (!taken.contains(candidate) && probe(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vorlix::browser_registry
