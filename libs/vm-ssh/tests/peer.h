#pragma once
// What the tests against OpenSSH's server share: skipping where sshd cannot run, the
// credentials of a server, connection options over a private known-hosts file, and
// silent peers that accept a connection and never speak.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/sshd.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/vm_ssh/conn.h"

namespace vorlix::vm_ssh::testing {

#define VORLIX_REQUIRE_SSHD()                                                                \
  do {                                                                                       \
    if (auto why = testsupport::sshd_unavailable_reason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

inline Credentials credentials_of(const testsupport::Sshd& sshd, std::optional<std::string> password = std::nullopt) {
  return Credentials{sshd.host(), sshd.port(), sshd.user(), password.value_or(sshd.password())};
}

inline ConnectOptions options_in(const testsupport::TempDir& dir, Limits limits = {}) {
  ConnectOptions options;
  options.host_keys.known_hosts = dir / "known_hosts";
  options.limits = limits;
  return options;
}

// A loopback listener that takes connections into its backlog and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    for (int client : clients_) ::close(client);
    ::close(fd_);
  }
  // Waits (up to `limit`) for a client and takes it in, still saying nothing.
  bool accept_one(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

}  // namespace vorlix::vm_ssh::testing
