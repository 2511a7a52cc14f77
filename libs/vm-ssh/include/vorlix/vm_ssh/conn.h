#pragma once
// SSH connections to the organisation's machines, made with a user name and a
// password. Every terminal and every SFTP command makes its own; nothing is pooled
// and no credential is kept.
//
// The SSH library's calls block, so each runs on the blocking executor, one at a time
// per connection, under the step's time limit; when a limit passes the connection's
// socket is shut down, which ends the blocked call and the connection with it.
//
// Host keys are never taken on trust silently: a fingerprint the cloud vouches for is
// compared when given; otherwise the first key seen for a host and port is recorded
// in the app's known-hosts file, and a different key later is refused.
//
//   auto conn = co_await connect_password(rt, {host, port, user, password}, options);
//   if (!conn) co_return Outcome::reject(conn.error().message());

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/runtime/runtime.h"
#include "vorlix/vm_ssh/error.h"

namespace vorlix::vm_ssh {

struct Credentials {
  std::string host;  // a host name or an IP address (IPv6 without brackets)
  std::uint16_t port = 22;
  std::string user;
  std::string password;  // never logged, never stored
};

struct Limits {
  std::chrono::milliseconds connect{10000};    // each TCP connection attempt
  std::chrono::milliseconds handshake{20000};  // version and key exchange
  std::chrono::milliseconds auth{20000};       // the password request and its answer
  std::chrono::milliseconds request{10000};    // each channel request, and each SFTP request
};

struct HostKeyPolicy {
  // The app's record of the first key seen for each host and port (OpenSSH's
  // known_hosts format; created with mode 0600).
  std::filesystem::path known_hosts;
  // A SHA-256 fingerprint of the server's key vouched for by the cloud
  // ("SHA256:<base64>", or the base64 alone); when given it is checked instead of the
  // record.
  std::optional<std::string> fingerprint;
};

struct ConnectOptions {
  HostKeyPolicy host_keys;
  Limits limits;
};

// An authenticated connection. It stays open while any holder (a terminal, an SFTP
// session) keeps it; the last release closes it.
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// Resolves `host` (an IP address is used as it is; a name is looked up on the
// blocking executor), tries the addresses in the resolver's order, runs the handshake,
// checks the host key and authenticates once with the method "password".
boost::asio::awaitable<SshResult<ConnectionPtr>> connect_password(runtime::RunTime rt, Credentials credentials,
                                                                  ConnectOptions options);

// The fingerprint in OpenSSH's form ("SHA256:" and unpadded base64), from that form or
// the base64 alone, with or without padding; nothing for any other text.
std::optional<std::string> normalize_fingerprint(std::string_view text);

}  // namespace vorlix::vm_ssh
