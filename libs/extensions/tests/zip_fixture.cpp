#include "zip_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include <fmt/format.h>

namespace vorlix::extensions::testing {

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  archive_write_set_bytes_in_last_block(w, 1);
  auto write_cb = [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(w, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ZipEntry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ZipEntry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    if (archive_write_header(w, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(w));
    if (e.kind == ZipEntry::file && !e.content.empty()) {
      archive_write_data(w, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

std::string crx2(std::string_view zip, std::uint32_t key_len, std::uint32_t sig_len) {
  return "Cr24" + le32(2) + le32(key_len) + le32(sig_len) + std::string(key_len + sig_len, 'k') + std::string(zip);
}

std::string crx3(std::string_view zip, std::uint32_t header_len) {
  return "Cr24" + le32(3) + le32(header_len) + std::string(header_len, 'h') + std::string(zip);
}

std::string manifest_json(std::string_view name, std::string_view version) {
  return fmt::format(R"({{"manifest_version":3,"name":"{}","version":"{}","background":{{"service_worker":"bg.js"}}}})",
                     name, version);
}

std::vector<ZipEntry> minimal_extension() {
  return {{"manifest.json", manifest_json()}, {"bg.js", "console.log('bg');"}};
}

}  // namespace vorlix::extensions::testing
