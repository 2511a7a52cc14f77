#pragma once
// Idle connections to a loopback port, as any local program can open them, and a lower
// descriptor limit for this process while they are held: how a loopback server is
// shown to stay answerable under a flood.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vorlix::testsupport {

// Connected sockets that never send a request.
class Flood {
 public:
  // Opens up to `count` connections; stops early when this process runs out of
  // descriptors itself.
  Flood(std::uint16_t port, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~Flood() { leave(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  std::size_t size() const { return fds_.size(); }

  // How many of the connections the server has closed, waiting up to `deadline` for at
  // least `at_least` of them, so a slow server still has its time.
  std::size_t closed_by_server(std::size_t at_least, std::chrono::milliseconds deadline) {
    std::vector<bool> seen(fds_.size(), false);
    std::size_t closed = 0;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (closed < at_least && std::chrono::steady_clock::now() < until) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (seen[i]) continue;
        pollfd p{fds_[i], POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char byte;
        if (::recv(fds_[i], &byte, 1, MSG_DONTWAIT) <= 0) {
          seen[i] = true;
          ++closed;
        }
      }
      if (closed < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return closed;
  }

  void leave() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  // Sends the same bytes on every connection.
  bool send_all(const std::string& bytes) {
    for (int fd : fds_) {
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    }
    return true;
  }

  // How many connections have something to read (an answer) right now.
  std::size_t answered() const {
    std::size_t n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ++n;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
};

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sets the process's descriptor limit for a while; the old one comes back at the end.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  void restore() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

}  // namespace vorlix::testsupport
