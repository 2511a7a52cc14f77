#pragma once
// Nonces for the content-security policy, one per placeholder per response.

#include <string>

#include "vorlix/error/error.h"

namespace vorlix::embedded_assets::detail {

// 8 bytes from the OS random source read as one unsigned 64-bit integer, in decimal.
Result<std::string> fresh_nonce();

}  // namespace vorlix::embedded_assets::detail
