// Unpacking a browser archive into the cache without letting any entry reach outside
// the destination: names are checked here and again by libarchive's secure extraction,
// and links may only point inside.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_internal.h"
#include "text.h"
#include "vorlix/browser_launcher/download.h"

namespace vorlix::browser_launcher {
namespace download_detail {
namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The failing step's text for each format: a tar.gz has one, a zip one per step.
struct Texts {
  ArchiveType type;
  std::string prefixed(std::string_view zip_prefix, std::string_view error) const {
    return std::string(type == ArchiveType::zip ? zip_prefix : "解 tar.gz 失败: ") + std::string(error);
  }
  std::string open(std::string_view e) const { return prefixed("打开 zip 失败: ", e); }
  std::string read(std::string_view e) const { return prefixed("读 zip 条目失败: ", e); }
  std::string mkdir(std::string_view e) const { return prefixed("mkdir 失败: ", e); }
  std::string create(std::string_view e) const { return prefixed("创建文件失败: ", e); }
  std::string write(std::string_view e) const { return prefixed("写文件失败: ", e); }
  std::string refused(std::string_view e) const { return prefixed("解 zip 失败: ", e); }
};

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The entry's name as a plain relative path ("a/b"), "" for the archive's root itself;
// nothing when it is absolute or climbs with "..".
std::optional<std::string> inside_name(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::string joined;
  for (const auto part : components(name)) {
    if (part == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  }
  return joined;
}

// A link target stays inside when it is relative and climbs only at its start, no
// higher than the link's own folder sits below the root. (Climbing after descending
// could go through another link; every link is held to this rule, so descending never
// leaves the tree.)
bool link_stays_inside(std::string_view entry_name, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  auto depth = static_cast<long>(components(entry_name).size()) - 1;
  bool descended = false;
  for (const auto part : components(target)) {
    if (part == "..") {
      if (descended || depth == 0) return false;
      --depth;
    } else {
      descended = true;
    }
  }
  return true;
}

// Where entries land: below the destination's resolved path, so that no link on the way
// there trips libarchive's refusal to write through links.
fs::path landing_of(const fs::path& destination) {
  std::error_code error;
  auto resolved = fs::weakly_canonical(destination, error);
  return error ? fs::absolute(destination) : resolved;
}

// What the unpack has written so far, against its bound.
class Budget {
 public:
  Budget(std::uint64_t limit, std::uint64_t archive_size, const UnpackLimits& limits)
      : limit_(limit), archive_size_(archive_size), limits_(limits) {}

  // The entry before, if any, is complete; a new one starts.
  void next_entry() {
    if (in_entry_) used_ += blocks(entry_);
    in_entry_ = true;
    entry_ = 0;
  }
  Status add(std::uint64_t bytes, const Texts& texts) {
    entry_ += bytes;
    if (used_ + blocks(entry_) <= limit_) return {};
    return fail(texts.refused("解压出的内容超过上限 " + std::to_string(limit_) + " 字节（" +
                              binary_size_text(limit_) + "：压缩包 " + std::to_string(archive_size_) + " 字节的 " +
                              std::to_string(limits_.ratio) + " 倍，不少于 " + binary_size_text(limits_.floor) +
                              "，不超过 " + binary_size_text(limits_.max_total) +
                              "），没有哪个浏览器有这么大，已停止解压"));
  }

 private:
  static constexpr std::uint64_t kBlock = 4096;
  static std::uint64_t blocks(std::uint64_t bytes) {
    return std::max<std::uint64_t>(1, (bytes + kBlock - 1) / kBlock) * kBlock;
  }

  std::uint64_t limit_;
  std::uint64_t archive_size_;
  const UnpackLimits& limits_;
  std::uint64_t used_ = 0;   // entries before the current one
  std::uint64_t entry_ = 0;  // the current entry's bytes so far
  bool in_entry_ = false;
};

Status copy_data(archive* reader, archive* writer, const Texts& texts, Budget& budget) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader, &block, &size, &offset);
    if (read == ARCHIVE_EOF) return {};
    if (read < ARCHIVE_WARN) return fail(texts.read(archive_text(reader)));
    if (auto within = budget.add(size, texts); !within) return within;
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(texts.write(archive_text(writer)));
    }
  }
}

// An entry with a folder or file of this name would mark its version unfinished for
// good, and every launch would download it again.
bool names_the_marker(std::string_view name) {
  const auto parts = components(name);
  return std::find(parts.begin(), parts.end(), kPartFileName) != parts.end();
}

Writer disk_writer(ArchiveType type) {
  Writer writer(archive_write_disk_new());
  if (!writer) return writer;
  int flags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME;
  // A zip entry's recorded mode is set as it is; a tar's passes the file-creation mask.
  if (type == ArchiveType::zip) flags |= ARCHIVE_EXTRACT_PERM;
  archive_write_disk_set_options(writer.get(), flags);
  return writer;
}

struct EntryName {
  std::string inside;  // a plain relative path, "" for the archive's root
  std::string shown;   // the name as the archive gives it, quoted for a message
};

// The entry's name, refused when it leaves the destination or names the download marker.
Result<EntryName> entry_name(archive_entry* entry, const Texts& texts) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string shown = text::debug_quoted(raw_name != nullptr ? raw_name : "");
  const auto name = inside_name(raw_name != nullptr ? raw_name : "");
  if (!name) return fail(texts.refused("条目 " + shown + " 会写到目标目录之外，已拒绝解压"));
  if (names_the_marker(*name)) {
    return fail(texts.refused("条目 " + shown + " 与未完成下载的标记 " + std::string(kPartFileName) +
                              " 同名，已拒绝解压"));
  }
  return EntryName{*name, shown};
}

// Points the entry (and a hard link's target) below the landing place and keeps its
// mode plain. Refuses what is no file, folder or link, and links that leave the tree.
// A zip's link becomes a plain file holding its target: that content is returned.
Result<std::string> land_entry(archive_entry* entry, ArchiveType type, const fs::path& landing, const EntryName& name,
                               const Texts& texts) {
  const auto file_type = archive_entry_filetype(entry);
  const char* hardlink = archive_entry_hardlink(entry);
  if (file_type != AE_IFREG && file_type != AE_IFDIR && file_type != AE_IFLNK && hardlink == nullptr) {
    return fail(texts.refused("条目 " + name.shown + " 不是文件、目录或链接，已拒绝解压"));
  }
  std::string link_content;
  if (file_type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    const std::string_view target_text = target != nullptr ? target : "";
    if (!link_stays_inside(name.inside, target_text)) {
      return fail(texts.refused("条目 " + name.shown + " 是指向目标目录之外的链接（" +
                                text::debug_quoted(target_text) + "），已拒绝解压"));
    }
    if (type == ArchiveType::zip) {
      link_content = target_text;
      archive_entry_set_symlink(entry, nullptr);
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(link_content.size()));
    }
  }
  if (hardlink != nullptr) {
    const auto target = inside_name(hardlink);
    if (!target || target->empty()) {
      return fail(texts.refused("条目 " + name.shown + " 是指向目标目录之外的硬链接（" +
                                text::debug_quoted(hardlink) + "），已拒绝解压"));
    }
    archive_entry_copy_hardlink(entry, (landing / *target).c_str());
  }
  archive_entry_copy_pathname(entry, (landing / name.inside).c_str());
  // Never set-user-id, set-group-id or sticky, whatever the archive says; folders stay
  // the owner's to fill, move into place and clean up.
  auto perm = archive_entry_perm(entry) & 0777;
  if (archive_entry_filetype(entry) == AE_IFDIR) perm |= 0700;
  archive_entry_set_perm(entry, perm);
  return link_content;
}

// Writes one landed entry: its header, then a zip link's content or the entry's data.
Status write_entry(archive* reader, archive* writer, archive_entry* entry, const fs::path& target,
                   const std::string& link_content, const Texts& texts, Budget& budget) {
  const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
    const auto error = archive_text(writer);
    return fail(is_dir ? texts.mkdir(error) : texts.create(error));
  }
  if (!link_content.empty()) {
    if (archive_write_data(writer, link_content.data(), link_content.size()) < 0) {
      return fail(texts.write(archive_text(writer)));
    }
  } else if (!is_dir) {
    if (auto copied = copy_data(reader, writer, texts, budget); !copied) {
      // A cut entry goes: left to the writer it would be padded out to its recorded size.
      (void)archive_write_finish_entry(writer);
      ::unlink(target.c_str());
      return copied;
    }
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return fail(texts.write(archive_text(writer)));
  return {};
}

// Writes every entry below the landing place.
Status extract_all(archive* reader, ArchiveType type, const fs::path& landing, Budget& budget) {
  const Texts texts{type};
  Writer writer = disk_writer(type);
  if (!writer) return fail(texts.create("out of memory"));
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return fail(texts.read(archive_text(reader)));
    auto name = entry_name(entry, texts);
    if (!name) return std::unexpected(std::move(name.error()));
    budget.next_entry();
    if (auto within = budget.add(0, texts); !within) return within;
    if (name->inside.empty()) {
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;  // "./": the destination itself
      return fail(texts.refused("条目 " + name->shown + " 没有文件名，已拒绝解压"));
    }
    auto link_content = land_entry(entry, type, landing, *name, texts);
    if (!link_content) return std::unexpected(std::move(link_content.error()));
    if (auto written = write_entry(reader, writer.get(), entry, landing / name->inside, *link_content, texts, budget);
        !written) {
      return written;
    }
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(texts.write(archive_text(writer.get())));
  return {};
}

// A zip is read from its central directory, the listing that counts.
Reader new_reader(ArchiveType type) {
  Reader reader(archive_read_new());
  if (!reader) return reader;
  if (type == ArchiveType::zip) {
    archive_read_support_format_zip_seekable(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  return reader;
}

Status unpack_file(ArchiveType type, const fs::path& archive_file, const fs::path& destination,
                   const UnpackLimits& limits) {
  const Texts texts{type};
  struct stat st{};
  if (::stat(archive_file.c_str(), &st) != 0) return fail(texts.open(os_error_text(errno)));
  const auto archive_size = static_cast<std::uint64_t>(st.st_size);
  Budget budget(limits.for_archive(archive_size), archive_size, limits);
  Reader reader = new_reader(type);
  if (!reader) return fail(texts.open("out of memory"));
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), kReadBlock) != ARCHIVE_OK) {
    return fail(texts.open(archive_text(reader.get())));
  }
  return extract_all(reader.get(), type, landing_of(destination), budget);
}

}  // namespace

std::optional<ArchiveType> archive_type_of(std::string_view text) {
  if (text == "zip") return ArchiveType::zip;
  if (text == "tar.gz" || text == "tgz") return ArchiveType::tar_gz;
  return std::nullopt;
}

std::string unsupported_archive_type_message(std::string_view text) {
  return "不支持的 archive_type: " + std::string(text);
}

std::string binary_size_text(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace download_detail

std::uint64_t UnpackLimits::for_archive(std::uint64_t archive_size) const {
  const std::uint64_t by_ratio =
      archive_size > max_total / std::max<std::uint64_t>(ratio, 1) ? max_total : archive_size * ratio;
  return std::min(max_total, std::max(floor, by_ratio));
}

Status extract_archive(const fs::path& archive_file, std::string_view archive_type, const fs::path& destination,
                       const UnpackLimits& limits) {
  const auto type = download_detail::archive_type_of(archive_type);
  if (!type) return fail(download_detail::unsupported_archive_type_message(archive_type));
  return download_detail::unpack_file(*type, archive_file, destination, limits);
}

}  // namespace vorlix::browser_launcher
