#pragma once
// Where a server listens: the TCP sockets a process group holds in the listening state
// (read from /proc, so it holds whatever addresses this machine has), whether its port
// accepts a connection on loopback or on an address of this machine that is not
// loopback, and whether a process of it is still running.

#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vorlix::testsupport {

// Whether `port` on 127.0.0.1 accepts a connection now.
inline bool loopback_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Whether `pid` is alive and not a zombie waiting to be reaped (a test process may be
// the parent that has not reaped it, or another process took it over).
inline bool process_running(pid_t pid) {
  if (pid <= 1 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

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

namespace listening_detail {

// The socket inodes the processes of group `pgid` hold open.
inline std::set<std::string> socket_inodes_of_group(pid_t pgid) {
  std::set<std::string> inodes;
  DIR* proc = ::opendir("/proc");
  if (!proc) return inodes;
  while (auto* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0;
    if (!(fields >> state >> ppid >> group) || group != pgid) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (auto* f = ::readdir(fds)) {
      char target[256] = {};
      const auto n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      if (link.starts_with("socket:[") && link.ends_with("]")) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return inodes;
}

// "address:port" of a /proc/net/tcp{,6} local address ("0100007F:1F90"): each 32-bit word
// of the address is printed as the kernel holds it.
inline std::string address_text(const std::string& hex, bool v6) {
  const auto colon = hex.find(':');
  if (colon == std::string::npos) return hex;
  const auto port = std::stoul(hex.substr(colon + 1), nullptr, 16);
  unsigned char bytes[16] = {};
  const std::size_t words = v6 ? 4 : 1;
  for (std::size_t w = 0; w < words; ++w) {
    const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    std::memcpy(bytes + w * 4, &word, 4);
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
  return v6 ? "[" + std::string(text) + "]:" + std::to_string(port) : std::string(text) + ":" + std::to_string(port);
}

}  // namespace listening_detail

// Every address ("127.0.0.1:18789", "[::1]:18789") on which a process of group `pgid`
// listens for TCP connections.
inline std::vector<std::string> listening_addresses_of_group(pid_t pgid) {
  const auto inodes = listening_detail::socket_inodes_of_group(pgid);
  std::vector<std::string> out;
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      out.push_back(listening_detail::address_text(local, v6));
    }
  }
  return out;
}

// Whether an address of listening_addresses_of_group is a loopback one.
inline bool is_loopback_address(const std::string& address) {
  return address.starts_with("127.") || address.starts_with("[::1]:") || address.starts_with("[::ffff:127.");
}

}  // namespace vorlix::testsupport
