#pragma once
// CSP hash sources of the bytes a browser will run.

#include <string>
#include <string_view>

namespace vorlix::embedded_assets::pack {

// "'sha256-" + standard Base64 (padded) of the SHA-256 of the bytes + "'".
std::string sha256_source(std::string_view bytes);

}  // namespace vorlix::embedded_assets::pack
