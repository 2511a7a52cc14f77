#pragma once
// Tokens shaped like the cloud's (header.payload.signature, URL-safe base64 without
// padding) for tests of code that only reads a token's claims.
//
//   auto token = testsupport::unsigned_jwt({{"sub", "u1"}, {"organization_id", "org"}, {"exp", exp}});

#include <chrono>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::testsupport {

inline std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : in) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(value >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
  return out;
}

// The payload as given, JSON or not (for readers that must refuse what is not).
inline std::string unsigned_jwt_text(std::string_view payload) {
  return base64url(R"({"alg":"none"})") + "." + base64url(payload) + ".sig";
}

inline std::string unsigned_jwt(const json::Json& payload) { return unsigned_jwt_text(payload.dump()); }

// A user's token: `sub` of `organization` (owner key "<sub>:<organization>"), fresh for
// `lifetime` from now.
inline std::string unsigned_token(std::string_view sub, std::string_view organization = "org",
                                  std::chrono::seconds lifetime = std::chrono::hours(1)) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return unsigned_jwt(
      {{"sub", std::string(sub)}, {"organization_id", std::string(organization)}, {"exp", (now + lifetime).count()}});
}

}  // namespace vorlix::testsupport
