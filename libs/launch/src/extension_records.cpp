/*
 * Reads extension manifests from JSON through a table that ties each key to its member, and writes
 * sync results back out as JSON objects key by key.
 */
#include "vorlix/launch/extension_records.h"

#include "record_reader.h"

namespace vorlix::launch {
namespace {

using detail::read_member;
using M = ExtensionManifest;
// Every field is needed in array form, the optional ones as null.
constexpr std::array<detail::FieldSpec<M>, 9> kManifestFields = {{
    {"extensionId", read_member<&M::extension_id, M>, true, true},
    {"chromiumExtensionId", read_member<&M::chromium_extension_id, M>, false, true},
    {"name", read_member<&M::name, M>, true, true},
    {"versionId", read_member<&M::version_id, M>, false, true},
    {"version", read_member<&M::version, M>, false, true},
    {"downloadUrl", read_member<&M::download_url, M>, true, true},
    {"manifestSha256", read_member<&M::manifest_sha256, M>, false, true},
    {"fileSizeBytes", read_member<&M::file_size_bytes, M>, false, true},
    {"packageSource", read_member<&M::package_source, M>, true, true},
}};

// An absent value is written as null, not left out, so a reader finds the same keys in each
// result.
json::Json text_or_null(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

// The table drives the whole read, so a new manifest field needs its row there and no change here;
// a failed read comes back as the Result's error.
Result<ExtensionManifest> ExtensionManifest::from_json(const json::Json& value) {
  return detail::read_record(value, "ExtensionManifest", kManifestFields);
}

json::Json SyncExtensionResult::to_json() const {
  json::Json out = json::Json::object();
  out["extensionId"] = extension_id;
  out["chromiumExtensionId"] = text_or_null(chromium_extension_id);
  out["localPath"] = text_or_null(local_path);
  out["action"] = action;
  out["error"] = text_or_null(error);
  return out;
}

}  // namespace vorlix::launch
