#pragma once
// A runtime bundle as the cloud ships it, made from the pinned npm packages
// (tools/gateway-runtime): `node` and the gateway's own files at the top level, its
// dependencies in node_modules.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>

namespace vorlix::testsupport {

// Writes the bundle as a tar.gz to `out`; the error text, or empty on success.
std::string write_gateway_bundle(const std::filesystem::path& parts, const std::filesystem::path& out);

// The runtime installed once for the gateway cases of a test run (by the case that sets
// up their fixture, through the loopback cloud), shared by them: unpacking the bundle
// and removing it again cost each case minutes in the checked build.
struct SharedGatewayRuntime {
  std::filesystem::path dir;  // the installed runtime directory (node, openclaw.mjs)
  std::string version;
  std::string sha256;         // of the bundle it was installed from
  std::uint64_t size = 0;     // of that bundle
  std::string stamp;          // of the packages it was made from
};

// The stamp of the pinned packages under `parts`: a runtime made from other packages is
// made again.
std::string gateway_parts_stamp(const std::filesystem::path& parts);

// Records `runtime` as the shared one under `shared_dir`; the error text, or empty.
std::string record_shared_gateway_runtime(const std::filesystem::path& shared_dir, const SharedGatewayRuntime& runtime);

// The shared runtime, when one is recorded there for these packages and is still whole.
std::optional<SharedGatewayRuntime> shared_gateway_runtime(const std::filesystem::path& shared_dir,
                                                          const std::filesystem::path& parts);

// Makes the shared runtime the installed one of the current HOME (a link in its install
// root, so the install finds it complete and downloads nothing); the error text, or empty.
std::string use_shared_gateway_runtime(const SharedGatewayRuntime& runtime);

}  // namespace vorlix::testsupport
