#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "host_keys.h"
#include "vorlix/files/unique_fd.h"

namespace vorlix::vm_ssh {
namespace {

using std::chrono::milliseconds;

struct Address {
  int family = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The resolver's addresses in its order. An IP address resolves to itself without a
// look-up; "[::1]" is a name, and no such name exists.
SshResult<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(SshError{SshErrc::resolve, reason});
  }
  std::vector<Address> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address address;
    address.family = a->ai_family;
    address.length = a->ai_addrlen;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected(SshError{SshErrc::resolve, "could not resolve to any address"});
  return addresses;
}

std::string address_text(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a->sin_port));
}

// One TCP connection attempt, waiting at most `limit` for the handshake.
SshResult<files::UniqueFd> connect_tcp(const Address& address, milliseconds limit) {
  files::UniqueFd fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(SshError{SshErrc::connect, std::strerror(errno)});
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc != 0 && errno != EINPROGRESS) return std::unexpected(SshError{SshErrc::connect, std::strerror(errno)});
  if (rc != 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(SshError{
            SshErrc::timeout, fmt::format("connection to {} timed out after {}", address_text(address), limit_text(limit))});
      }
      pollfd entry{fd.get(), POLLOUT, 0};
      rc = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(SshError{SshErrc::connect, std::strerror(errno)});
      if (rc > 0) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(SshError{SshErrc::connect, std::strerror(error)});
  }
  // libssh drives the socket in its own way; it gets it as a plain blocking one.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Small packets go out at once: keystrokes, and each SFTP request after the answer to
  // the one before (with Nagle's delay a 100 MB download took five times as long).
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Client settings: libssh's defaults, with nothing read from the user's or the
// system's ssh configuration. Its own time limit is only a backstop behind ours.
ssh_session new_session(int fd, const Credentials& credentials, const ConnectOptions& options) {
  ssh_session session = ssh_new();
  if (session == nullptr) return nullptr;
  int no = 0;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_FD, &fd);
  ssh_options_set(session, SSH_OPTIONS_HOST, credentials.host.c_str());
  unsigned int port = credentials.port;
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_USER, credentials.user.c_str());
  const auto backstop = std::chrono::duration_cast<std::chrono::seconds>(
      2 * (options.limits.handshake + options.limits.auth) + std::chrono::seconds(1));
  long seconds = static_cast<long>(backstop.count());
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
  use_known_hosts(session, options.host_keys);
  return session;
}

SshError timed_out(const std::string& what, milliseconds limit) {
  return SshError{SshErrc::timeout, fmt::format("{} timed out after {}", what, limit_text(limit))};
}

}  // namespace

std::string limit_text(milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  if (limit.count() > 1000) return fmt::format("{:.1f}s", static_cast<double>(limit.count()) / 1000.0);
  return fmt::format("{}ms", limit.count());
}

Connection::Connection(ssh_session session, int fd, int session_fd, boost::asio::any_io_executor blocking,
                       Limits limits, std::string host, std::uint16_t port)
    : session_(session),
      fd_(fd),
      session_fd_(session_fd),
      blocking_(std::move(blocking)),
      limits_(limits),
      host_(std::move(host)),
      port_(port) {}

namespace {

bool same_file(int a, int b) {
  struct stat first {}, second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

Connection::~Connection() {
  std::lock_guard lock(mutex_);
  // Never blocks here, whatever thread drops the last reference: the socket is shut
  // first, so the disconnect cannot wait on the peer.
  ::shutdown(fd_, SHUT_RDWR);
  ssh_disconnect(session_);
  ssh_free(session_);
  // libssh closes the session's descriptor when a call on it fails, and forgets it
  // unclosed after a clean goodbye. Still open it refers to this socket (ours keeps
  // the socket alive, so no other file can have its identity); a number that was
  // closed and taken by someone else refers to something else and is left alone.
  if (same_file(session_fd_, fd_)) ::close(session_fd_);
  ::close(fd_);
}

void Connection::abort() {
  std::lock_guard lock(abort_mutex_);
  if (aborted_) return;
  aborted_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::aborted() const {
  std::lock_guard lock(abort_mutex_);
  return aborted_;
}

namespace detail {

boost::asio::awaitable<void> watch_call(std::shared_ptr<Connection> conn, std::optional<std::chrono::milliseconds> limit,
                                        std::shared_ptr<bool> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  if (limit) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // Passed, or cancelled: by the caller (the call is still running), or because the
  // call finished first.
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!*done) conn->abort();
}

}  // namespace detail

boost::asio::awaitable<void> Connection::disconnect() {
  if (aborted()) co_return;
  auto goodbye = [](ssh_session session) {
    ssh_disconnect(session);
    return true;
  };
  co_await run(std::move(goodbye), limits_.request);
}

boost::asio::awaitable<SshResult<ConnectionPtr>> connect_password(runtime::RunTime rt, Credentials credentials,
                                                                  ConnectOptions options) {
  auto look_up = [host = credentials.host, port = credentials.port] { return resolve(host, port); };
  auto addresses = co_await runtime::on_blocking(rt.blocking, std::move(look_up));
  if (!addresses) co_return std::unexpected(addresses.error());

  // The addresses in order; the first that accepts is used, and a total failure
  // reports the last attempt's error.
  std::optional<SshResult<files::UniqueFd>> socket;
  for (const Address& address : *addresses) {
    auto attempt = [address, limit = options.limits.connect] { return connect_tcp(address, limit); };
    socket = co_await runtime::on_blocking(rt.blocking, std::move(attempt));
    if (*socket) break;
  }
  if (!*socket) co_return std::unexpected(socket->error());

  // libssh closes the descriptor it is given on some paths and not on others (see
  // ~Connection), so it gets one of its own; the connection keeps the other, valid as
  // long as it lives, for shutting the socket down and for readiness waits.
  files::UniqueFd for_session(::fcntl((*socket)->get(), F_DUPFD_CLOEXEC, 0));
  if (!for_session) co_return std::unexpected(SshError{SshErrc::connect, std::strerror(errno)});
  ssh_session session = new_session(for_session.get(), credentials, options);
  if (session == nullptr) co_return std::unexpected(SshError{SshErrc::handshake, "cannot create an SSH session"});
  auto conn = std::make_shared<Connection>(session, (*socket)->release(), for_session.release(), rt.blocking,
                                           options.limits, credentials.host, credentials.port);

  auto handshake = [](ssh_session s) -> SshStatus {
    if (ssh_connect(s) == SSH_OK) return {};
    return std::unexpected(SshError{SshErrc::handshake, ssh_get_error(s)});
  };
  auto shaken = co_await conn->run(std::move(handshake), options.limits.handshake);
  if (!shaken) co_return std::unexpected(timed_out("SSH handshake with " + credentials.host, options.limits.handshake));
  if (!*shaken) co_return std::unexpected(shaken->error());

  auto check = [policy = options.host_keys, host = credentials.host, port = credentials.port](ssh_session s) {
    return check_host_key(s, policy, host, port);
  };
  auto checked = co_await conn->run(std::move(check), options.limits.request);
  if (!checked) co_return std::unexpected(timed_out("checking the host key", options.limits.request));
  if (!*checked) co_return std::unexpected(checked->error());

  // One request with the method "password" and nothing else; a refusal and a
  // connection that ends before the answer read the same.
  auto authenticate = [user = credentials.user, password = credentials.password](ssh_session s) {
    return ssh_userauth_password(s, user.c_str(), password.c_str());
  };
  auto answer = co_await conn->run(std::move(authenticate), options.limits.auth);
  if (!answer) co_return std::unexpected(timed_out("SSH authentication with " + credentials.host, options.limits.auth));
  if (*answer != SSH_AUTH_SUCCESS) {
    co_return std::unexpected(SshError{SshErrc::auth, credentials.user + "@" + credentials.host});
  }
  co_return conn;
}

}  // namespace vorlix::vm_ssh
