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
// Where an archive is unpacked before it is known to be the right one; its content moves
// into the version directory only after the checksum passed.
inline constexpr std::string_view kStagingDirName = ".download.unpack";

// ---- archives ----

enum class ArchiveType { zip, tar_gz };

// "zip", "tar.gz" or "tgz", exactly.
std::optional<ArchiveType> archive_type_of(std::string_view text);
std::string unsupported_archive_type_message(std::string_view text);

// The next piece of the archive; an empty piece means the end. The view stays valid
// until the next call.
using PullBytes = std::function<Result<std::string_view>()>;

// Unpacks an archive pulled piece by piece into `destination`, a zip entry by entry from
// its front; `names` receives each entry written. Must run on a thread of its own: it may
// give that thread a working directory of its own.
Status unpack_stream(ArchiveType type, const PullBytes& pull, const fs::path& destination,
                     std::vector<std::string>& names);

// A zip unpacked from the front matches what its central directory (the reading that
// counts) lists: the same entries in the same order and no links. Then the recorded modes
// are set and the answer is true; otherwise the zip must be unpacked from its central
// directory.
bool settle_streamed_zip(const fs::path& archive_file, const fs::path& destination,
                         const std::vector<std::string>& streamed);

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
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  ArchiveType type = ArchiveType::zip;
  // When set, the archive is unpacked into this directory while its bytes arrive.
  std::optional<fs::path> unpack_into;
};

struct Downloaded {
  std::string sha256;              // lower-case hex over the whole part file
  std::optional<Status> unpacked;  // the unpack's outcome when it ran on the way
  std::vector<std::string> unpacked_names;  // the entries it wrote
};

// The part file made complete (resumed where possible) and hashed as it grew.
Result<Downloaded> download_resumable(const ArchiveDownload& download);

}  // namespace vorlix::browser_launcher::download_detail
