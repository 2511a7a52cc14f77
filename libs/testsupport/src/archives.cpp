/*
 * Builds archives in memory and hashes bytes. Both archive makers run one routine and differ only
 * in the format it sets up. libarchive hands its output to a callback that appends to a string,
 * which is whole only after the close. A failure in a checked step is thrown as
 * std::runtime_error.
 */
#include "vorlix/testsupport/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>

namespace vorlix::testsupport {
namespace {

// Lets ARCHIVE_WARN (-20) and milder codes pass: -20 < -20 is false, while ARCHIVE_FAILED (-25)
// throws.
void check(int code, archive* a, const char* step) {
  if (code < ARCHIVE_WARN) throw std::runtime_error(std::string(step) + ": " + archive_error_string(a));
}

std::string make(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // Writes the last block at its real length instead of padding it to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  check(archive_write_open(
            a, &out, nullptr,
            [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
              static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
              return static_cast<la_ssize_t>(n);
            },
            nullptr),
        a, "open");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header ahead of the data, and libarchive drops data beyond it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        // For both link kinds `content` is the target's path, and no data follows the header.
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    check(archive_write_header(a, entry), a, "header");
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) {
      // Success gives a byte count, so a negative result is turned into a code that check() throws
      // on.
      if (archive_write_data(a, e.content.data(), e.content.size()) < 0) check(ARCHIVE_FATAL, a, "data");
    }
    archive_entry_free(entry);
  }
  check(archive_write_close(a), a, "close");
  archive_write_free(a);
  return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) { return make(entries, false); }
std::string make_zip(const std::vector<ArchiveEntry>& entries) { return make(entries, true); }

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  // Room for two hex digits and the terminating zero: byte 10 becomes "0a", and the digest's 32
  // bytes give 64 characters.
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace vorlix::testsupport
