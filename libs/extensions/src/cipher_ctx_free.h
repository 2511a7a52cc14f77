#pragma once
// The deleter of an owned OpenSSL cipher context.

#include <openssl/evp.h>

namespace vorlix::extensions {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace vorlix::extensions
