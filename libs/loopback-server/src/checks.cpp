#include "vorlix/loopback_server/checks.h"

#include <openssl/crypto.h>

#include <string>

#include <fmt/format.h>

namespace vorlix::loopback_server {

namespace bhttp = boost::beast::http;

bool names_this_server(const Request& request, std::uint16_t port) {
  if (request.count(bhttp::field::host) != 1) return false;
  return request[bhttp::field::host] == fmt::format("127.0.0.1:{}", port);
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  if (expected.empty()) return true;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool bearer_matches(std::string_view header, std::string_view token) {
  for (unsigned char c : header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return tokens_equal(header, "Bearer " + std::string(token));
}

}  // namespace vorlix::loopback_server
