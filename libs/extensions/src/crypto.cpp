// Key derivation and AES-256-GCM for the archives, on OpenSSL 3.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

#include "openssl_reason.h"
#include "vorlix/extensions/archive.h"
#include "vorlix/uuid/random.h"
#include "cipher_ctx_free.h"

namespace vorlix::extensions {

// The result is exactly length bytes. HKDF over SHA-256 can give at most 255 * 32 = 8160 bytes,
// and a longer request ends in the exception below.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length) {
  std::string out(length, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context takes its own reference to the algorithm, so the fetched handle can be released
  // before the derivation runs.
  EVP_KDF_free(kdf);
  // The parameters only point at the callers' buffers, which must stay alive until the derive call
  // returns. The casts drop const because OSSL_PARAM has no const pointer; the derivation just
  // reads these inputs.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // A failed fetch shows up here too: without an algorithm no context is created, and ctx is null.
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params) == 1;
  EVP_KDF_CTX_free(ctx);
  // HKDF within its output limit cannot fail short of the library being unusable.
  if (!ok) throw std::runtime_error("HKDF-SHA256 unavailable: " + detail::openssl_reason());
  return out;
}

Key derive_key(std::string_view user_id, std::string_view profile_id, std::string_view salt) {
  std::string ikm;
  ikm.reserve(user_id.size() + 1 + profile_id.size());
  // The separator keeps the boundary between the ids in the key material: "ab" with "c" gives
  // "ab:c", while "a" with "bc" gives "a:bc".
  ikm.append(user_id).append(":").append(profile_id);
  // The info text and the 32-byte length are part of the key's definition; changing the text
  // yields a different key, and existing archives no longer decrypt.
  const auto bytes = hkdf_sha256(ikm, salt, "aes-256-gcm", 32);
  Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<Sealed> encrypt(const Key& key, std::string_view plaintext) {
  Sealed out{};
  // GCM must not see the same nonce twice under one key, so each call draws a new one and returns
  // it in the result for decryption.
  if (auto nonce = uuid::fill_random(out.nonce); !nonce) {
    return fail("AES-GCM 加密失败: " + os_error_text(nonce.error().value()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.nonce.data()) != 1) {
    return fail("AES-GCM 加密失败: " + detail::openssl_reason());
  }
  // The tag sits directly behind the ciphertext, so 100 bytes of plaintext become 116.
  out.ciphertext.resize(plaintext.size() + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  std::size_t done = 0;
  // EVP lengths are ints: large inputs go through in pieces.
  while (done < plaintext.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()) + done, piece) != 1) {
      return fail("AES-GCM 加密失败: " + detail::openssl_reason());
    }
    done += static_cast<std::size_t>(len);
  }
  int len = 0;
  // GCM adds no padding, so the final call writes nothing at dst + done. The tag can be read only
  // after it.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plaintext.size()) != 1) {
    return fail("AES-GCM 加密失败: " + detail::openssl_reason());
  }
  return out;
}

Result<std::string> decrypt(const Key& key, const Nonce& nonce, std::string_view sealed) {
  // Anything below 16 bytes cannot hold a tag. Exactly 16 bytes is a sealed empty text: n is 0 and
  // only the tag is checked.
  if (sealed.size() < 16) return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));
  const std::size_t n = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail("AES-GCM 解密失败: " + detail::openssl_reason());
  }
  std::string plain(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  const auto* src = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t done = 0;
  while (done < n) {
    const int piece = static_cast<int>(std::min<std::size_t>(n - done, 1 << 30));
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + done, &len, src + done, piece) != 1) {
      return fail("AES-GCM 解密失败: " + detail::openssl_reason());
    }
    done += static_cast<std::size_t>(len);
  }
  // Until the final call accepts the tag, the bytes in plain are unauthenticated, so they are
  // returned only after it succeeds.
  unsigned char tag[16];
  std::copy(src + n, src + n + 16, tag);
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + done, &len) != 1) {
    ERR_clear_error();
    return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));
  }
  return plain;
}

}  // namespace vorlix::extensions
