#include "hash_source.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace vorlix::embedded_assets::pack {

std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  // Hashing fixed memory fails only when OpenSSL itself is broken; a build cannot go on then.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  std::array<unsigned char, 45> base64{};  // 44 characters and the terminator EVP_EncodeBlock writes
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) +
         "'";
}

}  // namespace vorlix::embedded_assets::pack
