// The content-addressed archive through files: each blob is encrypted straight into a
// file of its own, and a restore decrypts each downloaded blob file into staging, so
// neither holds more than a buffer of any file however large the profile is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "clock.h"
#include "digest.h"
#include "staging.h"
#include "stream_crypto.h"
#include "vorlix/extensions/archive.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"

namespace vorlix::extensions {
namespace {

using detail::ec_text;

// Hex as the archives write it (either case accepted), with the decoder's texts.
Result<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0) return fail(fmt::format("Invalid character '{}' at position {}", text[i], i));
    if (lo < 0) return fail(fmt::format("Invalid character '{}' at position {}", text[i + 1], i + 1));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Result<CasArchiveFiles> archive_cas_to_dir(const fs::path& profile_dir, std::string_view user_id,
                                           std::string_view profile_id, const fs::path& blob_dir,
                                           std::string_view salt) {
  std::error_code ec;
  const auto profile_status = fs::status(profile_dir, ec);
  if (ec || profile_status.type() == fs::file_type::not_found) {
    return fail(fmt::format("profile 目录不存在: {}", profile_dir.string()));
  }
  const Key key = derive_key(user_id, profile_id, salt);
  CasArchiveFiles out;
  std::uint64_t serial = 0;
  auto walked = detail::walk_archived_files(profile_dir, [&](const fs::path& file, const std::string& rel) -> Status {
    // The walk saw a regular file; one swapped for a link since is not followed.
    files::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return fail(fmt::format("读 {} 失败: {}", rel, os_error_text(errno)));
    const fs::path partial = blob_dir / fmt::format("partial-{}", serial++);
    auto sealed = detail::seal_file(key, in.get(), partial);
    if (!sealed) {
      ::unlink(partial.c_str());
      if (sealed.error().reading) return fail(fmt::format("读 {} 失败: {}", rel, sealed.error().text));
      return fail(sealed.error().text);
    }
    out.manifest.entries.push_back(ManifestEntry{
        rel, sealed->sha256, sealed->blob_size,
        detail::hex(std::string_view(reinterpret_cast<const char*>(sealed->nonce.data()), sealed->nonce.size()))});
    // The first blob of a name stays, as in the in-memory archive.
    const fs::path named = blob_dir / sealed->sha256;
    if (out.blobs.contains(sealed->sha256)) {
      ::unlink(partial.c_str());
    } else {
      if (::rename(partial.c_str(), named.c_str()) != 0) {
        const int e = errno;
        ::unlink(partial.c_str());
        return fail(fmt::format("rename {}: {}", named.string(), os_error_text(e)));
      }
      out.blobs.emplace(sealed->sha256, named);
    }
    out.plain_total += sealed->plain_size;
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  out.manifest.version = 1;
  out.manifest.profile_id = std::string(profile_id);
  out.manifest.encryption.info = fmt::format("hkdf:{}", profile_id);
  out.manifest.created_at = detail::rfc3339_now();
  return out;
}

Result<std::uint64_t> restore_cas_apply(const fs::path& profile_dir, std::string_view user_id,
                                        const Manifest& manifest, const BlobFileFetch& fetch, std::string_view salt,
                                        const RestoreLimits& limits) {
  // A manifest from the cloud names where files go and how large they are: every name
  // must stay inside the archived paths, and the whole within the limits, before
  // anything is touched.
  if (manifest.entries.size() > limits.max_entries) {
    return fail(fmt::format("manifest 条目数超过上限（{}）", limits.max_entries));
  }
  std::uint64_t unpacked = 0;
  for (const auto& entry : manifest.entries) {
    const auto rel = detail::enclosed_name(entry.rel_path);
    if (!rel || !detail::within_archived_paths(*rel)) return fail("manifest 条目路径不安全: " + entry.rel_path);
    // Each file is its blob less the 16-byte tag.
    const std::uint64_t plain = entry.size_bytes > 16 ? entry.size_bytes - 16 : 0;
    if (plain > limits.max_unpacked_bytes - unpacked) {
      return fail(fmt::format("manifest 文件总大小超过上限（{} 字节）", limits.max_unpacked_bytes));
    }
    unpacked += plain;
  }
  const Key key = derive_key(user_id, manifest.profile_id, salt);
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) return fail("创建 profile 目录失败: " + ec_text(ec));
  const fs::path staging = profile_dir / fmt::format(".ext-restore-staging-{}", detail::unix_millis());
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail("创建 staging 失败: " + ec_text(ec));
  // Downloaded blobs wait here, beside the staged files, and go with the staging
  // directory whatever happens; nobody else reads either.
  ::chmod(staging.c_str(), 0700);
  const fs::path blob = staging / ".blob";

  auto fill = [&]() -> Status {
    for (const auto& entry : manifest.entries) {
      ::unlink(blob.c_str());
      if (auto fetched = fetch(entry, blob); !fetched) return fetched;
      const auto size = fs::file_size(blob, ec);
      if (ec) return fail("read: " + ec_text(ec));
      if (size != entry.size_bytes) {
        return fail(fmt::format("blob {} 大小不一致：manifest={} actual={}", entry.sha256, entry.size_bytes, size));
      }
      auto nonce_bytes = unhex(entry.nonce);
      if (!nonce_bytes) return fail("nonce hex: " + nonce_bytes.error().message);
      if (nonce_bytes->size() != 12) return fail("nonce 长度 != 12");
      Nonce nonce{};
      std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
      const fs::path file = staging / *detail::enclosed_name(entry.rel_path);
      fs::create_directories(file.parent_path(), ec);
      if (ec) return fail(fmt::format("mkdir {}: {}", file.parent_path().string(), ec_text(ec)));
      // Unauthenticated plaintext stays in staging: a tag mismatch fails the restore
      // before anything is swapped in.
      if (auto opened = detail::open_file(key, nonce, blob, file); !opened) return opened;
    }
    return {};
  }();
  if (!fill) {
    fs::remove_all(staging, ec);
    return std::unexpected(fill.error());
  }
  ::unlink(blob.c_str());
  if (auto swapped = detail::swap_in(profile_dir, staging, false); !swapped) return std::unexpected(swapped.error());
  return static_cast<std::uint64_t>(manifest.entries.size());
}

Result<std::uint64_t> restore_cas_apply(const fs::path& profile_dir, std::string_view user_id,
                                        const Manifest& manifest, const BlobFetch& fetch, std::string_view salt,
                                        const RestoreLimits& limits) {
  auto to_file = [&](const ManifestEntry& entry, const fs::path& into) -> Status {
    auto blob = fetch(entry);
    if (!blob) return std::unexpected(blob.error());
    files::UniqueFd fd(::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail("read: " + os_error_text(errno));
    std::string_view left = *blob;
    while (!left.empty()) {
      const ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read: " + os_error_text(errno));
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd.close();
  };
  return restore_cas_apply(profile_dir, user_id, manifest, BlobFileFetch(to_file), salt, limits);
}

}  // namespace vorlix::extensions
