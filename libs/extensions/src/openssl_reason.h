#pragma once
// OpenSSL's own words for a failed cipher or key step (library-internal).

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace vorlix::extensions::detail {

// A failed GCM tag check queues no error: OpenSSL's reason for a failed decryption
// stands for it.
inline unsigned long bad_decrypt() { return ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT); }

// The reason of the oldest queued error (the queue is cleared), else `when_none`'s.
inline std::string openssl_reason(unsigned long when_none = ERR_PACK(ERR_LIB_EVP, 0, ERR_R_INTERNAL_ERROR)) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) code = when_none;
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace vorlix::extensions::detail
