// Who would take a connection to 127.0.0.1:<port>, against sockets this test listens
// on itself and processes that are gone or never held them.

#include "vorlix/process/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "vorlix/process/command.h"

namespace vorlix::process {
namespace {

// A socket listening on `address` (network order) at a port the system picks, or at
// `port`; closed at the end.
class Listening {
 public:
  explicit Listening(std::uint32_t address, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    at.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t size = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
  }
  ~Listening() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The pid of a process that has ended and been reaped.
pid_t gone_pid() {
  auto child = command("/bin/true").spawn();
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return 0;
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->wait());
  return pid;
}

TEST(LoopbackListener, NamesWhoWouldTakeTheConnection) {
  const pid_t self = ::getpid();
  const pid_t gone = gone_pid();
  Listening loopback(htonl(INADDR_LOOPBACK));
  ASSERT_TRUE(loopback.ok());
  EXPECT_EQ(loopback_listener(loopback.port(), self), Listener::held_by_pid);
  EXPECT_EQ(loopback_listener(loopback.port(), gone), Listener::held_by_other);
  EXPECT_EQ(loopback_listener(loopback.port(), 1), Listener::held_by_other) << "init holds no socket of ours";

  // Bound to every address, the socket takes loopback connections too.
  Listening any(htonl(INADDR_ANY));
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(loopback_listener(any.port(), self), Listener::held_by_pid);
  EXPECT_EQ(loopback_listener(any.port(), gone), Listener::held_by_other);

  // Once closed, nothing listens there.
  const auto port = loopback.port();
  loopback.close();
  EXPECT_EQ(loopback_listener(port, self), Listener::none);
  EXPECT_EQ(loopback_listener(port, gone), Listener::none);
}

}  // namespace
}  // namespace vorlix::process
