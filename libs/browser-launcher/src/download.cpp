// ensure_binary: the manifest first, then the cache, then the download, in that order.

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <system_error>

#include "download_internal.h"
#include "vorlix/browser_launcher/download.h"
#include "vorlix/files/files.h"
#include "vorlix/log/log.h"
#include "vorlix/text/ascii.h"

namespace vorlix::browser_launcher {
namespace {

using namespace download_detail;

bool cache_is_complete(const fs::path& version_dir, const fs::path& executable) {
  return !cache_has_incomplete_download_marker(version_dir) && validate_binary_file(executable).has_value();
}

std::string size_text(const std::optional<std::uint64_t>& size_bytes) {
  if (!size_bytes) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.1fMB", static_cast<double>(*size_bytes) / 1048576.0);
  return text;
}

std::string checksum_message(std::string_view kind_id, std::string_view version, std::string_view expected,
                             std::string_view actual) {
  return std::string(kind_id) + " v" + std::string(version) + " sha256 校验失败！\n  期望：" + std::string(expected) +
         "\n  实际：" + std::string(actual) +
         "\n  这说明 download_url 指向的 zip 与 DB 登记的 sha 不一致——可能 CDN 缓存过期，或 ops 替换 zip 但没刷新 DB。"
         "请联系平台管理员重跑 pnpm --filter @vorlix/core run seed:browser-binaries 或手动更新 sha。";
}

void remove_staging(const fs::path& staging) {
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

// Steps after a complete manifest and a locked version directory: download, verify,
// unpack into staging, move in, check.
DownloadResult<fs::path> download_into(const cloud_client::Endpoint& cloud, BrowserKind kind, Platform platform,
                               const BinaryManifest& manifest,
                               const fs::path& version_dir, const fs::path& executable,
                               const DownloadProgress& progress, const DownloadOptions& options) {
  const auto part = version_dir / kPartFileName;
  const auto staging = version_dir / kStagingDirName;
  log::warn("[download] {} v{} ({}) {} {}", kind.id(), manifest.version, platform_id(platform),
            size_text(manifest.size_bytes), manifest.download_url);

  const ArchiveDownload download{
      .url = manifest.download_url,
      .part = part,
      .size_bytes = manifest.size_bytes,
      .progress = &progress,
      .kind_id = kind.id(),
      .version = manifest.version,
      .cloud = &cloud,
      .stall_timeout = options.stall_timeout,
      .limit = options.archive_limit,
      .max_bytes = options.max_archive_bytes,
  };
  auto downloaded = download_resumable(download);
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));

  if (manifest.sha256 && vorlix::text::ascii_lower(*manifest.sha256) != downloaded->sha256) {
    (void)files::remove_file(part);
    return download_fail(DownloadErrc::checksum, checksum_message(kind.id(), manifest.version, *manifest.sha256, downloaded->sha256));
  }

  // Unpacked only from the finished, verified file, and into staging first: a failed or
  // stopped unpack leaves the version directory as it was. A staging folder left by an
  // earlier, interrupted call holds nothing worth keeping.
  remove_staging(staging);
  if (auto made = files::create_dirs(staging); !made) {
    return download_fail(DownloadErrc::disk, "创建缓存目录失败: " + made.error().message);
  }
  if (auto unpacked = extract_archive(part, manifest.archive_type, staging, options.unpack); !unpacked) {
    remove_staging(staging);
    return download_fail(DownloadErrc::unpack, unpacked.error().message);
  }
  if (auto moved = commit_staging(staging, version_dir); !moved) {
    remove_staging(staging);
    return download_fail(DownloadErrc::disk, moved.error().message);
  }
  (void)files::remove_file(part);

  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) {
    return download_fail(DownloadErrc::unpack, "解压完成但找不到二进制：" + executable.string() + "（manifest 路径假设可能不对）");
  }
  (void)files::set_mode(executable, 0755);
  if (auto valid = validate_binary_file(executable); !valid) return download_fail(DownloadErrc::unpack, valid.error().message);
  return executable;
}

}  // namespace

DownloadResult<fs::path> ensure_binary(BrowserKind kind, const fs::path& cache_root, const cloud_client::Endpoint& cloud,
                               std::string_view api_token, const DownloadProgress& progress,
                               const DownloadOptions& options) {
  auto platform = current_platform();
  if (!platform) return download_fail(DownloadErrc::other, platform.error().message);
  auto manifest = fetch_manifest(kind, *platform, cloud, api_token, options);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // The version becomes a folder name: it must not be able to name any other place.
  if (auto plain = check_version_text(manifest->version); !plain) {
    return download_fail(DownloadErrc::cloud, plain.error().message + "\n  URL: " + manifest_url(cloud, kind, *platform));
  }
  const auto version_dir = version_directory(cache_root, kind, manifest->version);
  const auto executable = version_dir / executable_relative_path(kind, *platform);
  if (cache_is_complete(version_dir, executable)) return executable;

  // Refused before a byte is fetched: an archive that could not be unpacked, or browser
  // code that would come without TLS from another machine.
  const auto type = archive_type_of(manifest->archive_type);
  if (!type) return download_fail(DownloadErrc::cloud, unsupported_archive_type_message(manifest->archive_type));
  if (!is_allowed_download_url(manifest->download_url)) {
    return download_fail(DownloadErrc::cloud, "下载 " + std::string(kind.id()) + " v" + manifest->version +
                " 被拒绝：浏览器二进制只能通过 HTTPS 下载（本机回环地址除外）\n  URL: " + manifest->download_url);
  }

  if (auto made = files::create_dirs(version_dir); !made) {
    return download_fail(DownloadErrc::disk, "创建缓存目录失败: " + made.error().message);
  }
  auto lock = VersionLock::acquire(version_dir);
  if (!lock) return download_fail(DownloadErrc::disk, lock.error().message);
  // Another download of this version may have finished while this one waited.
  if (cache_is_complete(version_dir, executable)) return executable;

  const DownloadProgress ignore_progress = [](std::uint64_t, std::uint64_t) {};
  return download_into(cloud, kind, *platform, *manifest, version_dir, executable,
                       progress ? progress : ignore_progress, options);
}

}  // namespace vorlix::browser_launcher
