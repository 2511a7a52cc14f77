/*
 * Builds a three-part token whose header names "none" as its algorithm: header and JSON payload
 * become base64url text, and the last part is a fixed word.
 */
#include "vorlix/testsupport/token.h"

#include "vorlix/json/json.h"

namespace vorlix::testsupport {
namespace {

std::string b64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  // One or two input bytes can be left over; zero bits fill the last group and no '=' follows, so
  // "M" gives "TQ".
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

}  // namespace

std::string unsigned_token(std::string_view sub, std::string_view organization, std::chrono::seconds lifetime) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const json::Json payload{
      {"sub", std::string(sub)}, {"organization_id", std::string(organization)}, {"exp", (now + lifetime).count()}};
  return b64url(R"({"alg":"none"})") + "." + b64url(payload.dump()) + ".sig";
}

}  // namespace vorlix::testsupport
