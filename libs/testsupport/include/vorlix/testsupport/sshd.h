#pragma once
// OpenSSH's server for one test: /usr/sbin/sshd as root on a free loopback port, with
// a host key and configuration of its own in a temporary directory, logging in the
// machine's SSH test account. Started and waited for (its banner answers) in the
// constructor; stopped and reaped in the destructor, whatever the test did.
//
//   testsupport::Sshd sshd;
//   ASSERT_TRUE(sshd.ok()) << sshd.error();
//   connect(sshd.host(), sshd.port(), sshd.user(), sshd.password());
//
// Only root can run it and only root's sshd gives terminals (pseudo-terminal
// ownership); tests skip when sshd_available() says why not.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/process/command.h"

namespace vorlix::testsupport {

struct SshdOptions {
  enum class Listen { ipv4, ipv6 };
  Listen listen = Listen::ipv4;  // 127.0.0.1, or ::1
  bool password_auth = true;     // false: public key only
  bool sftp = true;              // false: no "sftp" subsystem
  // The "sftp" subsystem's command line, run as the test account; empty: OpenSSH's
  // sftp-server.
  std::string sftp_server;
  bool pty = true;               // false: pseudo-terminals refused
  // Public keys (authorized_keys lines) the test account may log in with.
  std::string authorized_keys;
};

// Empty when this process can run the server; else why not (for GTEST_SKIP).
std::string sshd_unavailable_reason();

class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& host() const { return host_; }  // "127.0.0.1" or "::1"
  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // The host key's fingerprint as OpenSSH prints it ("SHA256:...").
  std::string host_key_fingerprint() const;
  // Stops the server and starts it again on the same port with a new host key.
  bool change_host_key();
  // Stops the server; a later connection is refused.
  void stop();

  // A fresh directory in the test account's home, owned by the account and removed
  // with the server.
  std::filesystem::path user_dir() const { return user_dir_; }
  uid_t user_uid() const { return uid_; }
  gid_t user_gid() const { return gid_; }

  // The listening server's process id (0 when it is not running).
  pid_t pid() const { return server_ ? server_->pid() : 0; }

  // The server's own log, for failure messages.
  std::string log() const;

  // Processes the server started, directly or further down, whose command name
  // (/proc/<pid>/comm) is `name`: "sftp-server", "bash".
  std::vector<pid_t> descendants_named(const std::string& name) const;

 private:
  bool start();
  bool generate_host_key();
  bool write_config();

  SshdOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path user_dir_;
  std::optional<process::Child> server_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string user_;
  std::string password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string error_;
};

}  // namespace vorlix::testsupport
