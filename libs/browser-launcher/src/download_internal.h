#pragma once
// The download module's pieces as its source files share them; nothing outside the
// module includes this.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/browser_launcher/download.h"
#include "vorlix/error/error.h"

namespace vorlix::browser_launcher::download_detail {

namespace fs = std::filesystem;

// The part file's name, also the marker of an unfinished download.
inline constexpr std::string_view kPartFileName = ".download.part";
// Where the verified archive is unpacked; its content moves into the version directory
// only once the whole unpack has succeeded.
inline constexpr std::string_view kStagingDirName = ".download.unpack";

// How much of a file one read takes, when fetching and when unpacking.
inline constexpr std::size_t kReadBlock = 1024 * 1024;

// ---- archives ----

// "8.0 GiB", "64.0 KiB": a bound as a reader takes it in.
std::string binary_size_text(std::uint64_t bytes);

enum class ArchiveType { zip, tar_gz };

// "zip", "tar.gz" or "tgz", exactly.
std::optional<ArchiveType> archive_type_of(std::string_view text);
std::string unsupported_archive_type_message(std::string_view text);

// ---- cache ----

// Holds an exclusive lock on the version directory while it lives, so two downloads of
// one version (in this process or another) never share a part file.
class VersionLock {
 public:
  static Result<VersionLock> acquire(const fs::path& version_dir);
  VersionLock(VersionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  VersionLock& operator=(VersionLock&&) = delete;
  ~VersionLock();

 private:
  explicit VersionLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves everything below `staging` into `destination`, replacing what is there entry by
// entry (directories merge), then removes `staging`.
Status commit_staging(const fs::path& staging, const fs::path& destination);

// ---- transfer ----

// The URL's host is localhost, 127.0.0.1 or ::1.
bool is_loopback_url(std::string_view url);
// https anywhere, or http to a loopback host.
bool is_allowed_download_url(std::string_view url);

struct ArchiveDownload {
  std::string url;
  fs::path part;
  std::optional<std::uint64_t> size_bytes;
  const DownloadProgress* progress = nullptr;
  std::string_view kind_id;
  std::string_view version;
  // Whose trust the transfer uses; the user's token goes nowhere but the cloud API.
  const cloud_client::Endpoint* cloud = nullptr;
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds limit{std::chrono::hours(2)};
  std::uint64_t max_bytes = ~std::uint64_t{0};  // the part file never grows past this
};

struct Downloaded {
  std::string sha256;  // lower-case hex over the whole part file
};

// The part file made complete (resumed where possible) and hashed as it grew, on the
// calling thread.
DownloadResult<Downloaded> download_resumable(const ArchiveDownload& download);

}  // namespace vorlix::browser_launcher::download_detail
