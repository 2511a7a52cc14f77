#include "vorlix/mail_pull/secure_servers.h"

namespace vorlix::mail_pull {
namespace {

// Host names are case-insensitive: "IMAP.Example.com" and "imap.example.com" are one server.
std::string key_host(std::string_view host) {
  std::string out(host);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void SecureServers::offered(std::string_view host, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  servers_.emplace(key_host(host), port);
}

bool SecureServers::known(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return servers_.contains({key_host(host), port});
}

}  // namespace vorlix::mail_pull
