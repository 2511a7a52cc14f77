#pragma once
// The mail servers (host and port) that offered encryption on a plain IMAP port:
// STARTTLS, or LOGINDISABLED (no LOGIN before TLS). A later connection to one of them
// that offers neither is taken for someone in the path stripping the offer, and gets no
// LOGIN. Kept for the app's life by whoever owns the mail pull (through every copy of
// its PullSettings); safe to share.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vorlix::mail_pull {

class SecureServers {
 public:
  void offered(std::string_view host, std::uint16_t port);
  bool known(std::string_view host, std::uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::uint16_t>> servers_;  // host in lower case
};

}  // namespace vorlix::mail_pull
