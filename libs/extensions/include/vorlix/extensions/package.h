#pragma once
// Turning a downloaded extension package (CRX2, CRX3 or plain zip) into an install
// directory, the readiness marker every installed directory carries, and the checks
// that decide whether a directory or the browser's own profile already holds an
// extension.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::extensions {

namespace fs = std::filesystem;

// The content of `.vorlix-meta.json`; its presence marks a completely extracted directory.
struct LocalMeta {
  std::string version_id;
  std::string manifest_sha256;
  std::string downloaded_at;  // RFC 3339, UTC
  std::optional<std::string> download_url;
};

inline constexpr std::string_view kMetaFileName = ".vorlix-meta.json";

// What manifest.json may hold. Parsing costs many times a document's size in memory,
// and real manifests are a few kilobytes: a larger one is refused unread.
inline constexpr std::uint64_t kMaxManifestBytes = 4ull << 20;

struct ExtractLimits {
  // The sum of the entries' extracted sizes; a package that unpacks to more is refused
  // (a small zip can announce gigabytes).
  std::uint64_t max_extracted_bytes = 1ull << 30;
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
};

// The zip archive inside a package: the CRX2/CRX3 header removed, or the whole package.
Result<std::string_view> strip_crx_header(std::string_view package);

// Extracts beside `install_dir` into a staging directory, writes the marker there and
// then swaps it into place, so a half-written install directory is never visible.
// Entries that would leave the directory are skipped; link and device entries refuse
// the package.
Status extract_package(std::string_view package, const fs::path& install_dir, const LocalMeta& meta,
                       const ExtractLimits& limits = {});

// manifest.json names a version 2 or 3 extension whose referenced scripts all exist.
// A manifest.json larger than `max_manifest_bytes` is not read: false.
bool valid_extension(const fs::path& dir, std::uint64_t max_manifest_bytes = kMaxManifestBytes);

// The browser's preferences under <user_data_dir>/Profile_<profile_id> list the
// extension as installed and point at a valid extension directory.
bool is_browser_installed(const fs::path& user_data_dir, std::string_view profile_id,
                          const std::optional<std::string>& chromium_extension_id);

}  // namespace vorlix::extensions
