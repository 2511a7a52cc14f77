#pragma once
// What went wrong on the way to a remote machine, or in one of its SFTP requests: the
// kind a caller decides on, the detail in the lower layer's or the server's own words,
// and `message()`, the one text the user reads (the front end shows it as it is).
//
//   auto sftp = co_await open_sftp(rt, credentials, options);
//   if (!sftp) co_return Outcome::reject(sftp.error().message());

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vorlix::vm_ssh {

enum class SshErrc {
  resolve,         // the name look-up failed or gave no address; detail: the resolver's text
  connect,         // no TCP connection could be made; detail: the last attempt's system text
  timeout,         // a step passed its time limit; detail: which step, and the limit
  handshake,       // the SSH handshake failed; detail: the SSH library's text
  host_key,        // the server's host key is not the one on record; detail: host, port, presented key
  host_key_store,  // the app's known-hosts file could not be read or written; detail: why
  auth,            // the password was refused, or the connection ended before an answer; detail: "user@host"
  channel,         // a session channel, pseudo-terminal, shell or subsystem was refused or lost; detail: why
  sftp_init,       // the SFTP start failed; detail: the SFTP client's description
  sftp,            // an SFTP operation failed; `op` names it, detail: the SFTP client's description
  too_large,       // a transfer passed the size limit
};

// Why one SFTP request failed (kinds sftp_init and sftp).
enum class SftpFault {
  none,
  status,      // the server answered with a failure status (`status` holds its code)
  io,          // reading or writing the channel failed
  limit,       // a reply passed a size limit of the session
  timeout,     // no answer within the request time limit
  unexpected,  // an answer of the wrong kind
  malformed,   // an answer that could not be read
};

struct SshError {
  SshErrc kind;
  std::string detail;
  std::string op;  // sftp: "read_dir", "read", "write", "mkdir", "rmdir", "rm", "rename"
  SftpFault fault = SftpFault::none;
  std::optional<std::uint32_t> status;  // the server's SFTP status code (fault status)

  // "could not resolve to any address", "authentication failed for root@10.0.0.5",
  // "sftp init: the server refused the sftp subsystem", "rm: No such file",
  // "read: Timeout", "单文件上限 100MB", ...
  std::string message() const;
};

template <class T>
using SshResult = std::expected<T, SshError>;
using SshStatus = std::expected<void, SshError>;

// The size limit of one upload or download: 100 MiB, that many bytes included.
inline constexpr std::uint64_t kMaxTransferBytes = 104857600;

}  // namespace vorlix::vm_ssh
