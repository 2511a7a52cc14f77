#pragma once
// Whether a server listens beyond loopback: a connection to its port tried on every
// address of this machine but the loopback ones.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vorlix::testsupport {

// The non-loopback addresses of this machine on which `port` accepts a connection.
inline std::vector<std::string> reachable_beyond_loopback(std::uint16_t port) {
  std::vector<std::string> reached;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return reached;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    sockaddr_storage ss{};
    socklen_t len = 0;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
      a.sin_port = htons(port);
      std::memcpy(&ss, &a, sizeof a);
      len = sizeof a;
      ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto a = *reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) continue;
      a.sin6_port = htons(port);
      std::memcpy(&ss, &a, sizeof a);
      len = sizeof a;
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) reached.emplace_back(text);
    ::close(fd);
  }
  ::freeifaddrs(list);
  return reached;
}

}  // namespace vorlix::testsupport
