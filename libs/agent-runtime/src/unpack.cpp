/*
 * Walks an archive entry by entry with libarchive and writes each one below a target directory,
 * after judging its name and link targets as plain text. Both entry points build a reader for the
 * one expected format, open it on a file or on bytes in memory, and hand it to the same loop,
 * which stops at the first error. Entries written before that error stay on disk, so the caller
 * has to deal with a half-filled target.
 */
#include "unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys_text.h"

namespace vorlix::agent_runtime::detail {

namespace fs = std::filesystem;

namespace {

// The name with "." and ".." applied ("a/../b" → "b"); nothing when it is absolute or
// climbs above its start.
std::optional<std::string> normalized(std::string_view name) {
  // An empty name is refused, but a name that cancels itself out is not: "a/.." gives an empty
  // string, which stands for the directory itself.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part == "..") {
      // For "a/../../b" the first ".." pops "a" and the second finds nothing left to pop.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

bool stays_inside(std::string_view name) { return normalized(name).has_value(); }

namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Copied into a string because the text belongs to the archive handle and goes when that is freed.
std::string reason(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// A symbolic link's target, seen from the link's own directory, must stay inside too.
bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const auto slash = entry.rfind('/');
  // "dist/entry.mjs" pointing at "../openclaw.mjs" is judged as "dist/../openclaw.mjs" and passes;
  // "up" pointing at "../x" has no directory in front and fails.
  std::string joined = slash == std::string_view::npos ? std::string() : std::string(entry.substr(0, slash + 1));
  joined += target;
  return stays_inside(joined);
}

StepStatus unpack(archive* in, const fs::path& target, const UnpackOptions& options) {
  Writer out(archive_write_disk_new(), archive_write_free);
  // Names are checked above and then made absolute below the target, so only the
  // write-through-a-link and ".." guards of the writer apply.
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
              ARCHIVE_EXTRACT_UNLINK;
  if (options.keep_modes) flags |= ARCHIVE_EXTRACT_PERM;
  archive_write_disk_set_options(out.get(), flags);
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry, so only codes below ARCHIVE_WARN end the run.
    if (r < ARCHIVE_WARN) return step_fail(StepErrc::archive, reason(in));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto inside = normalized(name);
    if (!inside) return step_fail(StepErrc::refused, name);
    if (const char* link = archive_entry_symlink(entry); link && !link_stays_inside(name, link)) {
      return step_fail(StepErrc::refused, name);
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      const auto hard_inside = normalized(hard);
      if (!hard_inside) return step_fail(StepErrc::refused, name);
      // A hard link names another entry of the archive, so its target gets the same prefix as the
      // entry itself; left relative, it would be looked up from the working directory.
      archive_entry_set_hardlink(entry, (target / *hard_inside).c_str());
    }
    archive_entry_set_pathname(entry, (target / *inside).c_str());
    // ARCHIVE_EXTRACT_OWNER is not among the flags, so files belong to the user running the
    // process, whatever ids the archive holds.
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return step_fail(StepErrc::io, reason(out.get()));
    // A regular file whose size is not recorded in its header reports 0, so the type is asked too;
    // a truly empty file meets ARCHIVE_EOF on the first read.
    if (archive_entry_size(entry) > 0 || archive_entry_filetype(entry) == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in, &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return step_fail(StepErrc::archive, reason(in));
        total += size;
        // The sum runs over all entries and is checked before the block is written: exactly
        // max_bytes passes, one byte more fails.
        if (total > options.max_bytes) {
          return step_fail(StepErrc::too_large, "unpacked content over " + std::to_string(options.max_bytes) + " bytes");
        }
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          return step_fail(StepErrc::io, reason(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return step_fail(StepErrc::io, reason(out.get()));
  }
  // Directory times and modes wait until the close, when the contents are in place. The deleter
  // would close as well, but its error would be lost.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return step_fail(StepErrc::io, reason(out.get()));
  return {};
}

// Enabling a single format makes a zip passed as tar_gz an error instead of something libarchive
// detects and unpacks.
Reader reader(ArchiveFormat format) {
  Reader in(archive_read_new(), archive_read_free);
  if (format == ArchiveFormat::tar_gz) {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  } else {
    archive_read_support_format_zip(in.get());
  }
  return in;
}

}  // namespace

StepStatus unpack_file(const fs::path& archive_path, ArchiveFormat format, const fs::path& target,
                       const UnpackOptions& options) {
  auto in = reader(format);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
    return step_fail(StepErrc::archive, reason(in.get()));
  }
  return unpack(in.get(), target, options);
}

StepStatus unpack_memory(std::string_view bytes, ArchiveFormat format, const fs::path& target,
                         const UnpackOptions& options) {
  auto in = reader(format);
  // libarchive reads straight from the caller's buffer, which must therefore stay valid until this
  // call returns.
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return step_fail(StepErrc::archive, reason(in.get()));
  }
  return unpack(in.get(), target, options);
}

}  // namespace vorlix::agent_runtime::detail
