#include "vorlix/process/listener.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::process {
namespace {

constexpr std::string_view kListenState = "0A";

enum class Bound { loopback, any, other };

struct Socket {
  Bound bound = Bound::other;
  std::uint16_t port = 0;
  unsigned long inode = 0;
};

// "0100007F:1F90" (IPv4) or 32 hex digits ":" port (IPv6), the address in the kernel's
// own byte order, read as where the socket is bound.
std::optional<std::pair<Bound, std::uint16_t>> local_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string address(text.substr(0, colon));
  const std::string port_hex(text.substr(colon + 1));
  unsigned long port = 0;
  try {
    port = std::stoul(port_hex, nullptr, 16);
  } catch (...) {
    return std::nullopt;
  }
  if (port > 0xFFFF) return std::nullopt;
  Bound bound = Bound::other;
  if (address == "0100007F") bound = Bound::loopback;
  else if (address == "00000000" || address == "00000000000000000000000000000000") bound = Bound::any;
  // ::ffff:127.0.0.1 as the kernel prints it.
  else if (address == "0000000000000000FFFF00000100007F") bound = Bound::loopback;
  return std::pair{bound, static_cast<std::uint16_t>(port)};
}

// The listening sockets of one table that a connection to 127.0.0.1:port could reach.
void listening_sockets(const char* table, std::uint16_t port, std::vector<Socket>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    auto where = local_address(local);
    if (!where || where->second != port || where->first == Bound::other) continue;
    out.push_back(Socket{where->first, port, inode});
  }
}

// The socket inodes among the process's open descriptors; empty when it cannot be read.
std::set<unsigned long> socket_inodes_of(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return inodes;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    try {
      inodes.insert(std::stoul(std::string(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1))));
    } catch (...) {
    }
  }
  ::closedir(listing);
  return inodes;
}

}  // namespace

Listener loopback_listener(std::uint16_t port, pid_t pid) {
  std::vector<Socket> sockets;
  listening_sockets("/proc/net/tcp", port, sockets);
  listening_sockets("/proc/net/tcp6", port, sockets);
  if (sockets.empty()) return Listener::none;
  // The socket bound to the loopback address itself takes the connection before one
  // bound to every address.
  bool exact = false;
  for (const auto& s : sockets) exact = exact || s.bound == Bound::loopback;
  const auto owned = pid > 0 ? socket_inodes_of(pid) : std::set<unsigned long>{};
  for (const auto& s : sockets) {
    if (exact && s.bound != Bound::loopback) continue;
    if (!owned.contains(s.inode)) return Listener::held_by_other;
  }
  return Listener::held_by_pid;
}

}  // namespace vorlix::process
