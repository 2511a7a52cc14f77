#pragma once
// A runtime bundle as the cloud ships it, made from the pinned npm packages
// (tools/gateway-runtime): `node` and the gateway's own files at the top level, its
// dependencies in node_modules.

#include <filesystem>
#include <string>

namespace vorlix::testsupport {

// Writes the bundle as a tar.gz to `out`; the error text, or empty on success.
std::string write_gateway_bundle(const std::filesystem::path& parts, const std::filesystem::path& out);

}  // namespace vorlix::testsupport
