// Unpacking a browser archive into the cache without letting any entry reach outside
// the destination: names are checked here and again by libarchive's secure extraction,
// and links may only point inside.

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

constexpr std::size_t kReadBlock = 1024 * 1024;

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

// Where entries land: relative to this thread's own working directory, set to the
// destination, when the thread could take one (then libarchive also refuses absolute
// names itself); else below the destination's resolved path.
struct Landing {
  fs::path prefix;
  bool relative = false;
};

Landing take_destination(const fs::path& destination) {
  if (::unshare(CLONE_FS) == 0 && ::chdir(destination.c_str()) == 0) return {{}, true};
  std::error_code error;
  auto resolved = fs::weakly_canonical(destination, error);
  return {error ? fs::absolute(destination) : resolved, false};
}

std::string landed(const Landing& landing, const std::string& name) {
  return landing.relative ? name : (landing.prefix / name).string();
}

Status copy_data(archive* reader, archive* writer, const Texts& texts) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader, &block, &size, &offset);
    if (read == ARCHIVE_EOF) return {};
    if (read < ARCHIVE_WARN) return fail(texts.read(archive_text(reader)));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(texts.write(archive_text(writer)));
    }
  }
}

// Writes every entry below the landing place; `names` (when given) receives the plain
// relative name of each entry written, in order.
Status extract_all(archive* reader, ArchiveType type, const Landing& landing,
                   std::vector<std::string>* names = nullptr) {
  const Texts texts{type};
  Writer writer(archive_write_disk_new());
  if (!writer) return fail(texts.create("out of memory"));
  int flags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME;
  if (landing.relative) flags |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  // A zip entry's recorded mode is set as it is; a tar's passes the file-creation mask.
  if (type == ArchiveType::zip) flags |= ARCHIVE_EXTRACT_PERM;
  archive_write_disk_set_options(writer.get(), flags);

  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return fail(texts.read(archive_text(reader)));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string shown = text::debug_quoted(raw_name != nullptr ? raw_name : "");
    const auto name = inside_name(raw_name != nullptr ? raw_name : "");
    if (!name) return fail(texts.refused("条目 " + shown + " 会写到目标目录之外，已拒绝解压"));

    const auto file_type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (name->empty()) {
      if (file_type == AE_IFDIR) continue;  // "./": the destination itself
      return fail(texts.refused("条目 " + shown + " 没有文件名，已拒绝解压"));
    }
    if (file_type != AE_IFREG && file_type != AE_IFDIR && file_type != AE_IFLNK && hardlink == nullptr) {
      return fail(texts.refused("条目 " + shown + " 不是文件、目录或链接，已拒绝解压"));
    }
    std::string link_content;  // a zip's link, written as a plain file holding its target
    if (file_type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      const std::string_view target_text = target != nullptr ? target : "";
      if (!link_stays_inside(*name, target_text)) {
        return fail(texts.refused("条目 " + shown + " 是指向目标目录之外的链接（" + text::debug_quoted(target_text) +
                                  "），已拒绝解压"));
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
        return fail(texts.refused("条目 " + shown + " 是指向目标目录之外的硬链接（" + text::debug_quoted(hardlink) +
                                  "），已拒绝解压"));
      }
      archive_entry_copy_hardlink(entry, landed(landing, *target).c_str());
    }
    archive_entry_copy_pathname(entry, landed(landing, *name).c_str());
    // Never set-user-id, set-group-id or sticky, whatever the archive says; folders stay
    // the owner's to fill, move into place and clean up.
    auto perm = archive_entry_perm(entry) & 0777;
    if (archive_entry_filetype(entry) == AE_IFDIR) perm |= 0700;
    archive_entry_set_perm(entry, perm);

    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      const auto error = archive_text(writer.get());
      return fail(is_dir ? texts.mkdir(error) : texts.create(error));
    }
    if (!link_content.empty()) {
      if (archive_write_data(writer.get(), link_content.data(), link_content.size()) < 0) {
        return fail(texts.write(archive_text(writer.get())));
      }
    } else if (!is_dir) {
      if (auto copied = copy_data(reader, writer.get(), texts); !copied) return copied;
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(texts.write(archive_text(writer.get())));
    if (names != nullptr) names->push_back(*name);
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(texts.write(archive_text(writer.get())));
  return {};
}

// A zip read from its central directory (a whole file), or entry by entry from the
// front as the bytes arrive.
enum class ZipReading { central_directory, streaming };

Reader new_reader(ArchiveType type, ZipReading zip_reading = ZipReading::central_directory) {
  Reader reader(archive_read_new());
  if (!reader) return reader;
  if (type == ArchiveType::zip) {
    if (zip_reading == ZipReading::streaming) {
      archive_read_support_format_zip_streamable(reader.get());
    } else {
      archive_read_support_format_zip_seekable(reader.get());
    }
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  return reader;
}

struct PullContext {
  const PullBytes* pull;
};

la_ssize_t pull_read(archive* a, void* context, const void** buffer) {
  const auto& pull = *static_cast<PullContext*>(context)->pull;
  auto piece = pull();
  if (!piece) {
    archive_set_error(a, EIO, "%s", piece.error().message.c_str());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// Runs on a thread of its own, which may take the destination as its working directory.
Status unpack_file(ArchiveType type, const fs::path& archive_file, const fs::path& destination) {
  const Texts texts{type};
  Reader reader = new_reader(type);
  if (!reader) return fail(texts.open("out of memory"));
  if (archive_read_open_filename(reader.get(), archive_file.c_str(), kReadBlock) != ARCHIVE_OK) {
    return fail(texts.open(archive_text(reader.get())));
  }
  return extract_all(reader.get(), type, take_destination(destination));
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

Status unpack_stream(ArchiveType type, const PullBytes& pull, const fs::path& destination,
                     std::vector<std::string>& names) {
  const Texts texts{type};
  Reader reader = new_reader(type, ZipReading::streaming);
  if (!reader) return fail(texts.open("out of memory"));
  PullContext context{&pull};
  if (archive_read_open(reader.get(), &context, nullptr, pull_read, nullptr) != ARCHIVE_OK) {
    return fail(texts.open(archive_text(reader.get())));
  }
  return extract_all(reader.get(), type, take_destination(destination), &names);
}

bool settle_streamed_zip(const fs::path& archive_file, const fs::path& destination,
                         const std::vector<std::string>& streamed) {
  Reader reader = new_reader(ArchiveType::zip);
  if (!reader || archive_read_open_filename(reader.get(), archive_file.c_str(), kReadBlock) != ARCHIVE_OK) return false;
  std::size_t index = 0;
  std::vector<std::pair<fs::path, mode_t>> modes;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return false;
    const char* raw_name = archive_entry_pathname(entry);
    const auto name = inside_name(raw_name != nullptr ? raw_name : "");
    if (!name) return false;
    if (name->empty() && archive_entry_filetype(entry) == AE_IFDIR) continue;  // skipped by the unpack too
    // Links are judged (and written) by the central-directory unpack alone.
    if (archive_entry_filetype(entry) == AE_IFLNK) return false;
    if (index >= streamed.size() || streamed[index] != *name) return false;
    ++index;
    if (archive_entry_filetype(entry) == AE_IFREG) {
      modes.emplace_back(destination / *name, archive_entry_perm(entry) & 0777);
    }
  }
  if (index != streamed.size()) return false;
  for (const auto& [path, mode] : modes) {
    if (::chmod(path.c_str(), mode) != 0) return false;
  }
  return true;
}

}  // namespace download_detail

Status extract_archive(const fs::path& archive_file, std::string_view archive_type, const fs::path& destination) {
  const auto type = download_detail::archive_type_of(archive_type);
  if (!type) return fail(download_detail::unsupported_archive_type_message(archive_type));
  // A thread of its own, so that taking the destination as working directory touches
  // nobody else's.
  Status outcome;
  const auto file = fs::absolute(archive_file);
  std::thread worker([&] { outcome = download_detail::unpack_file(*type, file, destination); });
  worker.join();
  return outcome;
}

}  // namespace vorlix::browser_launcher
