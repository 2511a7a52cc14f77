/*
 * Installs a packaged browser extension from memory and tells whether a browser profile has a
 * usable one. Installing strips a CRX header, unpacks the zip into a staging directory beside the
 * target, checks the manifest, adds the metadata file and only then moves the result into place; a
 * failure on the way removes the staging directory. While unpacking, one running byte total is
 * shared by the entries and the manifest has a cap of its own. The installed check finds the
 * extension's record in the profile's preference files and follows its path to a directory, which
 * must hold a complete manifest and the files it names.
 */
#include "vorlix/extensions/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "clock.h"
#include "staging.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/json/json.h"
#include "vorlix/json/member.h"

namespace vorlix::extensions {
namespace {

// Reads a little-endian number byte by byte, so neither alignment nor the host's byte order
// matters: 03 00 00 00 gives 3. The caller must make sure that four bytes exist at `at`.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

using detail::ec_text;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// libarchive returns null when no message is set, and a std::string cannot be built from null.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Null means the entry is accepted. The hard link test comes first because such an entry can also
// carry the regular file type.
const char* refused_kind(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return "硬链接";
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "符号链接";
    default:
      return "设备或特殊文件";
  }
}

// One text for the three places that enforce the limit: the announced size, the arriving data and
// the file read back.
std::string manifest_too_large(std::uint64_t cap) {
  return fmt::format("读 manifest.json 失败: 文件超过大小上限（{} 字节）", cap);
}

// `cap`: what this one entry may hold (the manifest's limit), else none.
Status write_entry(archive* reader, const fs::path& file, std::uint64_t& extracted, const ExtractLimits& limits,
                   std::optional<std::uint64_t> cap) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_TRUNC lets a later entry of the
  // same name replace an earlier one.
  files::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(fmt::format("写文件 {}: {}", file.string(), os_error_text(errno)));
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("copy 失败: " + archive_text(reader));
    // Sparse entries place blocks at offsets: the end of the block is the file's size.
    if (cap && static_cast<std::uint64_t>(offset) + size > *cap) return fail(manifest_too_large(*cap));
    // The total runs on over the entries and is checked before the block is written. With a limit
    // of 1000 and 900 used, a block of 200 makes 1100 and is refused unwritten.
    extracted += size;
    if (extracted > limits.max_extracted_bytes) {
      return fail(fmt::format("copy 失败: 解压后大小超过上限（{} 字节）", limits.max_extracted_bytes));
    }
    // Sparse blocks come with their offset; write them where they belong.
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return fail("copy 失败: " + os_error_text(errno));
    }
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      // A write may be partial, so the loop goes on from where it stopped; an interrupted call is
      // simply repeated.
      const ssize_t n = ::write(fd.get(), p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("copy 失败: " + os_error_text(errno));
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  return {};
}

Status unpack_into(std::string_view zip, const fs::path& staging, const ExtractLimits& limits) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("zip 打开失败: out of memory");
  // This reader uses the zip's central directory, which needs input that can be seeked; the memory
  // buffer opened below allows that. The buffer is not copied and must outlive the reader.
  archive_read_support_format_zip_seekable(reader.get());
  archive_read_support_filter_none(reader.get());
  if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return fail("zip 打开失败: " + archive_text(reader.get()));
  }
  std::uint64_t extracted = 0;
  for (std::uint64_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(fmt::format("zip entry {}: {}", index, archive_text(reader.get())));
    // The index starts at 0, so a limit of 2 lets entries 0 and 1 through and fails on index 2. An
    // archive with exactly the limit passes, because its end is seen first.
    if (index >= limits.max_entries) return fail(fmt::format("zip entry {}: 条目数超过上限", index));
    if (const char* kind = refused_kind(entry)) {
      return fail(fmt::format("zip entry {}: 不支持的条目类型（{}）", index, kind));
    }
    const char* raw = archive_entry_pathname(entry);
    const auto name = detail::enclosed_name(raw ? raw : "");
    // A name that enclosed_name rejects is skipped without an error, though it still counts as an
    // entry.
    if (!name) continue;
    const fs::path target = staging / *name;
    std::error_code ignored;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(target, ignored);
      continue;
    }
    // An error is ignored here because the open in write_entry then fails and names the file.
    fs::create_directories(target.parent_path(), ignored);
    // The manifest is read whole later on: one past its limit is refused as it arrives.
    std::optional<std::uint64_t> cap;
    // Only the manifest at the top of the package is capped; one in a subdirectory is an ordinary
    // file.
    if (*name == "manifest.json") {
      cap = limits.max_manifest_bytes;
      // Refuses early when the size is announced. A zip may leave it out, so write_entry checks
      // the cap again on each block.
      if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > *cap) {
        return fail(manifest_too_large(*cap));
      }
    }
    if (auto written = write_entry(reader.get(), target, extracted, limits, cap); !written) return written;
  }
  return {};
}

// Asks only for a file that is present, within the cap, not empty and parses as JSON. Its fields
// are checked later by valid_extension.
Status check_manifest(const fs::path& staging, std::uint64_t cap) {
  const auto manifest = staging / "manifest.json";
  std::error_code ec;
  if (!fs::exists(manifest, ec)) return fail("解压后缺 manifest.json");
  auto text = files::read_all_within(manifest, cap);
  if (!text) return fail("读 manifest.json 失败: " + text.error().message);
  // The read itself worked, but an empty optional stands for a file over the cap.
  if (!*text) return fail(manifest_too_large(cap));
  if ((*text)->empty()) return fail("manifest.json 为空");
  if (!json::parse(**text, {.duplicates = json::Duplicates::last_wins})) {
    return fail("manifest.json 非合法 JSON（可能被截断）");
  }
  return {};
}

std::string meta_text(const LocalMeta& meta) {
  json::Json doc = json::Json::object();
  doc["version_id"] = meta.version_id;
  doc["manifest_sha256"] = meta.manifest_sha256;
  doc["downloaded_at"] = meta.downloaded_at;
  // A missing address is written as null, so the key is there either way.
  doc["download_url"] = meta.download_url ? json::Json(*meta.download_url) : json::Json(nullptr);
  return json::dump_pretty(doc);
}

// Expects a finished staging directory. It looks at install_dir without following a link, so that
// a link and a real directory are told apart.
Status swap_into_place(const fs::path& staging, const fs::path& install_dir) {
  std::error_code ec;
  const auto status = fs::symlink_status(install_dir, ec);
  if (status.type() == fs::file_type::directory) {
    // The old install has to go first, because a rename cannot replace a directory that has
    // content.
    fs::remove_all(install_dir, ec);
    if (ec) return fail("清理旧 target 失败: " + ec_text(ec));
  } else if (status.type() == fs::file_type::symlink) {
    // The link goes, never what it points at.
    fs::remove(install_dir, ec);
    if (ec) return fail("清理旧 target 失败: " + ec_text(ec));
  } else if (status.type() != fs::file_type::not_found) {
    // Something that is neither a directory nor a link is refused and not deleted.
    return fail("清理旧 target 失败: " + os_error_text(ENOTDIR));
  }
  fs::create_directories(install_dir.parent_path(), ec);
  fs::rename(staging, install_dir, ec);
  if (ec) return fail("atomic rename 失败: " + ec_text(ec));
  return {};
}

std::optional<json::Json> read_json(const fs::path& file) {
  auto text = files::read_all(file);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, {.duplicates = json::Duplicates::last_wins});
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// A file that cannot be read, is over the cap or does not parse gives the same empty result;
// callers cannot tell which it was.
std::optional<json::Json> read_json_within(const fs::path& file, std::uint64_t cap) {
  auto text = files::read_all_within(file, cap);
  if (!text || !*text) return std::nullopt;
  auto doc = json::parse(**text, {.duplicates = json::Duplicates::last_wins});
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

bool safe_relative_file(const fs::path& dir, const std::string& rel) {
  const fs::path p(rel);
  // Joining an absolute path would replace dir altogether, so it is turned down before the join.
  if (p.is_absolute()) return false;
  for (const auto& part : p) {
    // Compared part by part: "a/../b" is refused, while a file called "a..b" is fine.
    if (part == "..") return false;
  }
  std::error_code ec;
  return fs::is_regular_file(dir / p, ec);
}

}  // namespace

// Returns a view into package, so the caller's bytes must stay alive. Input without the magic, or
// under 8 bytes, comes back unchanged, which lets a plain zip through.
Result<std::string_view> strip_crx_header(std::string_view package) {
  if (package.size() < 8 || !package.starts_with("Cr24")) return package;
  const std::uint32_t version = le32(package, 4);
  const std::uint64_t len = package.size();
  if (version == 2) {
    if (len < 16) return fail(fmt::format("CRX2 文件过短（{}字节）", len));
    // The fixed part is 16 bytes, followed by two blocks whose lengths stand at 8 and 12. Lengths
    // of 294 and 256 put the zip at 16 + 294 + 256 = 566. The 64-bit sum cannot wrap, even with
    // the largest 32-bit lengths.
    const std::uint64_t offset = 16ull + le32(package, 8) + le32(package, 12);
    // An offset equal to the length is refused as well, since no zip would be left.
    if (offset >= len) return fail("CRX2 header 超过文件大小");
    return package.substr(offset);
  }
  if (version == 3) {
    if (len < 12) return fail(fmt::format("CRX3 文件过短（{}字节）", len));
    // Here one length covers the whole header: 1000 puts the zip at 1012.
    const std::uint64_t offset = 12ull + le32(package, 8);
    if (offset >= len) return fail(fmt::format("CRX3 header 超过文件大小（offset={}, len={}）", offset, len));
    return package.substr(offset);
  }
  return fail(fmt::format("不支持的 CRX 版本: {}", version));
}

Status extract_package(std::string_view package, const fs::path& install_dir, const LocalMeta& meta,
                       const ExtractLimits& limits) {
  auto zip = strip_crx_header(package);
  if (!zip) return std::unexpected(zip.error());
  const fs::path parent = install_dir.parent_path();
  // A bare name such as "ext" has no parent, and staging needs one to sit beside the target.
  if (parent.empty()) return fail("target_dir 无 parent");
  const fs::path name = install_dir.filename();
  // A path with a trailing slash has an empty filename and is refused here too.
  if (name.empty() || name == "." || name == "..") return fail("target_dir 无 basename");

  // Under the same parent as the target, so that the closing rename normally stays within one file
  // system.
  const fs::path staging = parent / fmt::format(".{}-staging-{}", name.string(), detail::unix_millis());
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return fail("创建 staging 目录失败: " + ec_text(ec));
  }
  // The steps run in a lambda so that each failure comes out at one place, where staging is
  // removed.
  auto done = [&]() -> Status {
    if (auto unpacked = unpack_into(*zip, staging, limits); !unpacked) return unpacked;
    if (auto checked = check_manifest(staging, limits.max_manifest_bytes); !checked) return checked;
    // Written after unpacking and before the swap, so the directory arrives at its final place
    // with its metadata already inside.
    if (auto written = files::write_in_place(staging / kMetaFileName, meta_text(meta)); !written) {
      return fail("写 meta.json 失败: " + written.error().message);
    }
    return swap_into_place(staging, install_dir);
  }();
  if (!done) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  return done;
}

// True only for manifest version 2 or 3 with a name and a version that are not empty, and only if
// each background and content script file it collects exists below dir. One missing file makes the
// whole extension invalid.
bool valid_extension(const fs::path& dir, std::uint64_t max_manifest_bytes) {
  const auto manifest = read_json_within(dir / "manifest.json", max_manifest_bytes);
  if (!manifest || !manifest->is_object()) return false;
  const auto& m = *manifest;
  const auto version = json::i64_member(m, "manifest_version");
  if (version != 2 && version != 3) return false;
  for (const char* key : {"name", "version"}) {
    if (json::text_member(m, key).value_or("").empty()) return false;
  }
  std::vector<std::string> referenced;
  // Items that are not strings are passed over and do not make the manifest invalid.
  auto take_strings = [&](const json::Json& array) {
    if (!array.is_array()) return;
    for (const auto& item : array) {
      if (item.is_string()) referenced.push_back(item.get<std::string>());
    }
  };
  if (const auto bg = m.find("background"); bg != m.end() && bg->is_object()) {
    for (const char* key : {"service_worker", "page"}) {
      if (auto text = json::text_member(*bg, key)) referenced.push_back(std::move(*text));
    }
    if (const auto it = bg->find("scripts"); it != bg->end()) take_strings(*it);
  }
  if (const auto cs = m.find("content_scripts"); cs != m.end() && cs->is_array()) {
    for (const auto& script : *cs) {
      if (!script.is_object()) continue;
      for (const char* key : {"js", "css"}) {
        if (const auto it = script.find(key); it != script.end()) take_strings(*it);
      }
    }
  }
  for (const auto& rel : referenced) {
    if (!safe_relative_file(dir, rel)) return false;
  }
  return true;
}

bool is_browser_installed(const fs::path& user_data_dir, std::string_view profile_id,
                          const std::optional<std::string>& chromium_extension_id) {
  // A Chromium id is 32 letters from a to p, one for each hex digit of a 128-bit value. Anything
  // else cannot be a key in the preferences, so no file is read for it.
  if (!chromium_extension_id || chromium_extension_id->size() != 32) return false;
  for (const char c : *chromium_extension_id) {
    if (c < 'a' || c > 'p') return false;
  }
  const fs::path profile = user_data_dir / fmt::format("Profile_{}", profile_id);
  // Walks extensions, settings, id and gives nothing if a step is missing or has the wrong type.
  // The entry is returned as a copy because the parsed document ends with the call.
  auto entry_in = [&](const char* file) -> std::optional<json::Json> {
    const auto doc = read_json(profile / file);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto ext = doc->find("extensions");
    if (ext == doc->end() || !ext->is_object()) return std::nullopt;
    const auto settings = ext->find("settings");
    if (settings == ext->end() || !settings->is_object()) return std::nullopt;
    const auto it = settings->find(*chromium_extension_id);
    if (it == settings->end() || it->is_null()) return std::nullopt;
    return *it;
  };
  auto entry = entry_in("Secure Preferences");
  // The second file is used only if the first has no entry for this id; the two are not merged.
  if (!entry) entry = entry_in("Preferences");
  if (!entry || !entry->is_object()) return false;
  const auto state = entry->find("state");
  if (state != entry->end() && !state->is_null()) {
    // 0 (disabled) or 1 (enabled); anything else is not a state this side knows.
    const auto known = json::u64_member(*entry, "state");
    // Both known states count as installed, so a disabled extension still passes.
    if (!known || *known >= 2) return false;
  } else {
    // Without a state the entry must have a disable_reasons array to be accepted; an empty one is
    // enough.
    const auto reasons = entry->find("disable_reasons");
    if (reasons == entry->end() || !reasons->is_array()) return false;
  }
  const auto path = json::text_member(*entry, "path");
  if (!path) return false;
  const fs::path where(*path);
  // A relative path is taken from the profile directory. The record alone does not count: the
  // files it points at must be there and complete.
  return valid_extension(where.is_absolute() ? where : profile / where);
}

}  // namespace vorlix::extensions
