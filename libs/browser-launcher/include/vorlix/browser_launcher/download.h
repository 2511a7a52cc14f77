#pragma once
// Browser binaries fetched from the cloud: the kind's manifest for this platform, the
// archive streamed into a resumable part file and hashed on the way, then unpacked into
// <cache root>/browser-binaries/<kind id>/<version>/ and checked.
//
// Every call here blocks (HTTP exchanges, file work, unpacking): run it on the blocking
// pool, never on an asynchronous worker. Two calls for the same kind and version must
// not run at the same time; callers keep them apart.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/browser_launcher/kind.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_launcher {

namespace fs = std::filesystem;

// Why a browser binary could not be had. Callers decide on the kind (the page picks its
// words by it); the message is the detail, in the cloud's and the launchers' wording.
enum class DownloadErrc {
  no_connection,  // the cloud or the archive's host did not answer, or the transfer broke off
  not_published,  // the cloud has no browser of this kind for this platform
  checksum,       // the archive is not the one the cloud registered
  disk,           // the cache folder or the part file could not be made, written or read
  unpack,         // the archive could not be unpacked, or held no usable browser
  cloud,          // the cloud or the archive's host refused, or sent what is not a manifest
  other,          // anything else (this machine's platform, the hash)
};

// "no_connection", "not_published", "checksum", "disk", "unpack", "cloud", "other".
std::string_view download_cause_id(DownloadErrc kind);

struct DownloadError {
  DownloadErrc kind = DownloadErrc::other;
  std::string message;
};

template <class T>
using DownloadResult = std::expected<T, DownloadError>;

inline std::unexpected<DownloadError> download_fail(DownloadErrc kind, std::string message) {
  return std::unexpected(DownloadError{kind, std::move(message)});
}

// The cloud's answer to "which archive holds <kind> for <platform>".
struct BinaryManifest {
  std::string kind;      // read, not used
  std::string platform;  // read, not used
  std::string version;   // names the version directory
  std::string download_url;               // downloadUrl
  std::optional<std::string> sha256;      // hex, any ASCII case; none: no check
  std::optional<std::uint64_t> size_bytes;  // sizeBytes
  std::string archive_type;               // archiveType: "zip", "tar.gz" or "tgz"

  // An object keyed by the camel-case names (unknown keys ignored) or an array of the
  // seven values in declaration order; the JSON record reader's texts on failure.
  static Result<BinaryManifest> from_json(const json::Json& value);
  static Result<BinaryManifest> from_json_text(std::string_view text);

  bool operator==(const BinaryManifest&) const = default;
};

// The params argument of the download_browser command.
struct DownloadBrowserParams {
  std::optional<std::string> browser_kind;  // browserKind; absent or null: vorlix_browser
  std::string api_base;                     // apiBase
  std::string api_token;                    // apiToken

  // An object (unknown keys ignored) or an array of exactly the three values.
  static Result<DownloadBrowserParams> from_json(const json::Json& value);
  // Parsed strictly: a repeated key fails with "duplicate field `apiBase`".
  static Result<DownloadBrowserParams> from_json_text(std::string_view text);

  bool operator==(const DownloadBrowserParams&) const = default;
};

// (bytes received so far, total bytes or 0 when unknown). Borrowed for one call and
// invoked on the calling thread only, once before the first chunk and after each chunk.
// The total is the manifest's sizeBytes (else the reply's length) until the bytes pass
// it; from then on it is unknown.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// How many bytes an archive may unpack to: `ratio` times the archive's size, never less
// than `floor` and never more than `max_total`. Browsers stay far below (Chromium
// unpacks to about three times its archive, under 2 GiB); an archive that passes is
// broken or a bomb, and its unpack is stopped. Each entry counts as the disk stores it,
// in whole 4 KiB blocks and at least one.
struct UnpackLimits {
  std::uint64_t ratio = 100;
  std::uint64_t floor = std::uint64_t{1} << 30;
  std::uint64_t max_total = std::uint64_t{8} << 30;

  std::uint64_t for_archive(std::uint64_t archive_size) const;
};

struct DownloadOptions {
  // A transfer (manifest or archive) that receives nothing for this long is aborted;
  // the part file is kept for the next call to resume from.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // A whole archive transfer ends here, however slowly it still moves (a resumed call
  // goes on from the part file).
  std::chrono::milliseconds archive_limit{std::chrono::hours(2)};
  // The archive's bytes stop here whatever the manifest's sizeBytes says (that only
  // feeds progress): ten times the largest browser archive.
  std::uint64_t max_archive_bytes = std::uint64_t{4} << 30;
  UnpackLimits unpack;
};

// The executable of `kind`: the cached copy of the version the cloud names now when it
// is complete, else downloaded, verified and unpacked. The path is the version
// directory joined with the kind's relative executable path. Failures are one text each,
// in the cloud's and the launchers' wording (e.g. "下载 lightpanda v1.2 中断(...)").
DownloadResult<fs::path> ensure_binary(BrowserKind kind, const fs::path& cache_root,
                               const cloud_client::Endpoint& cloud, std::string_view api_token,
                               const DownloadProgress& progress,
                               const DownloadOptions& options = {});

// The pieces of ensure_binary, for the launchers and the download command.

// "{base}/platform/browser-binaries/{kind}/{platform}/manifest".
std::string manifest_url(const cloud_client::Endpoint& cloud, BrowserKind kind, Platform platform);

// GET of the manifest with the bearer token, never through a proxy.
DownloadResult<BinaryManifest> fetch_manifest(BrowserKind kind, Platform platform,
                                      const cloud_client::Endpoint& cloud, std::string_view api_token,
                                      const DownloadOptions& options = {});

// Where the kind's executable sits inside its version directory.
fs::path executable_relative_path(BrowserKind kind, Platform platform);

// root / "browser-binaries" / kind id / version.
fs::path version_directory(const fs::path& cache_root, BrowserKind kind, std::string_view version);

// Refuses a version text that is not exactly one plain path component ("", ".", "..",
// separators, NUL), so it can never name a place outside the kind's cache folder.
Status check_version_text(std::string_view version);

// Regular file, not empty, at least one execute bit; links followed.
Status validate_binary_file(const fs::path& path);

// A ".download.part" anywhere below the version directory (links to directories
// followed, each directory visited once).
bool cache_has_incomplete_download_marker(const fs::path& version_dir);

// Unpacks the archive file into `destination` ("zip", "tar.gz" or "tgz") on the calling
// thread. Entries that would land outside it (absolute, "..", links pointing out) or
// that are named like the incomplete-download marker fail the unpack, and so does
// unpacking more than `limits` allow; what was written before stays.
Status extract_archive(const fs::path& archive, std::string_view archive_type,
                       const fs::path& destination, const UnpackLimits& limits = {});

}  // namespace vorlix::browser_launcher
