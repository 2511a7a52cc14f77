#pragma once
// An independent CSP hash source for comparing against the packer's: OpenSSL's SHA256() and a
// Base64 encoder of its own.

#include <string>
#include <string_view>

namespace vorlix::embedded_assets::testing {

std::string expected_hash_source(std::string_view bytes);

}  // namespace vorlix::embedded_assets::testing
