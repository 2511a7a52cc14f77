#pragma once
// The extension installer's two records as a launch carries them: the extensions a
// launch request asks to install, and the outcome per extension in the launch result.
// Their meaning belongs to the extension installer; here they are read and written
// with the installer's field names and rules.

#include <cstdint>
#include <optional>
#include <string>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::launch {

// Read from an object, or an array of all nine fields (optional ones as null).
struct ExtensionManifest {
  std::string extension_id;                        // extensionId
  std::optional<std::string> chromium_extension_id;  // chromiumExtensionId
  std::string name;
  std::optional<std::string> version_id;       // versionId
  std::optional<std::string> version;
  std::string download_url;                    // downloadUrl
  std::optional<std::string> manifest_sha256;  // manifestSha256
  std::optional<std::uint64_t> file_size_bytes;  // fileSizeBytes
  std::string package_source;                  // packageSource

  static Result<ExtensionManifest> from_json(const json::Json& value);
  bool operator==(const ExtensionManifest&) const = default;
};

// Written with every key, null for an absent value.
struct SyncExtensionResult {
  std::string extension_id;
  std::optional<std::string> chromium_extension_id;
  std::optional<std::string> local_path;
  std::string action;
  std::optional<std::string> error;

  json::Json to_json() const;
  bool operator==(const SyncExtensionResult&) const = default;
};

}  // namespace vorlix::launch
