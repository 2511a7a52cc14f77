#pragma once
// A real Dovecot IMAP server for tests, on loopback ports of its own: a passwd-file user
// database, Maildir mailboxes, one plain port offering STARTTLS and one TLS port, with a
// certificate made here.
// Runs as root (mail owned by "nobody") or as the current user. Started by the
// constructor, which waits until it greets; stopped and removed with the object.
//
//   testsupport::Dovecot dovecot;
//   ASSERT_TRUE(dovecot.error().empty()) << dovecot.error();
//   dovecot.add_user("alice", "secret");
//   dovecot.deliver("alice", "Subject: hi\r\n\r\nbody\r\n");

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/error/error.h"

namespace vorlix::testsupport {

struct DovecotOptions {
  // The names the TLS certificate is made for (IP addresses or DNS names).
  std::vector<std::string> certificate_names = {"localhost", "127.0.0.1"};
  // Whether LOGIN is allowed before STARTTLS on the plain port (it offers STARTTLS
  // either way); when not, the server announces LOGINDISABLED there.
  bool clear_text_login = true;
};

class Dovecot {
 public:
  Dovecot();
  explicit Dovecot(DovecotOptions options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Empty when the server is up and greeting; else why it is not.
  const std::string& error() const { return error_; }

  std::uint16_t plain_port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  // The server's certificate (PEM), to trust as a CA.
  std::string ca_file() const;

  // Adds a user with this password; the server reads the user file anew on its next login.
  Status add_user(const std::string& user, const std::string& password);
  // Saves one message into the user's INBOX as the next UID, unseen.
  Status deliver(const std::string& user, const std::string& raw);
  // Saves many at once (their UIDs follow in the given order).
  Status deliver_all(const std::string& user, const std::vector<std::string>& raws);
  // The UIDs of INBOX, ascending, that are unseen or seen.
  Result<std::vector<std::uint32_t>> unseen(const std::string& user) const;
  Result<std::vector<std::uint32_t>> seen(const std::string& user) const;
  Result<std::uint32_t> uid_validity(const std::string& user) const;

 private:
  Result<std::string> doveadm(const std::vector<std::string>& args, const std::string* input = nullptr) const;
  Result<std::vector<std::uint32_t>> uids(const std::string& user, const std::string& query) const;

  struct Running;
  std::filesystem::path dir_;
  std::uint16_t plain_port_ = 0, tls_port_ = 0;
  unsigned mail_uid_ = 0, mail_gid_ = 0;  // who owns the mail
  int imports_ = 0;
  int users_ = 0;
  std::unique_ptr<Running> running_;
  std::string error_;
};

}  // namespace vorlix::testsupport
