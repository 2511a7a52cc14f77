/*
 * Gives the tests a second way to get a script's CSP hash source, using OpenSSL's SHA-256 and its
 * own base64 loop.
 */
#include "sha256.h"

#include <openssl/sha.h>

namespace vorlix::embedded_assets::testing {

std::string expected_hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);

  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (std::size_t i = 0; i < sizeof digest; i += 3) {
    const std::size_t left = sizeof digest - i;
    // The 32 digest bytes take eleven steps; in the last, two bytes are left, so the third counts
    // as zero and one '=' ends the 44 characters.
    const unsigned group = (digest[i] << 16) | (left > 1 ? digest[i + 1] << 8 : 0) | (left > 2 ? digest[i + 2] : 0);
    base64 += kAlphabet[(group >> 18) & 63];
    base64 += kAlphabet[(group >> 12) & 63];
    base64 += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    base64 += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return "'sha256-" + base64 + "'";
}

}  // namespace vorlix::embedded_assets::testing
