#pragma once
// Archives made in tests (tar.gz and zip, through libarchive's writer), hostile entries
// included, and their digests. The bytes end where the archive ends (no block padding).

#include <string>
#include <vector>

namespace vorlix::testsupport {

struct ArchiveEntry {
  enum class Kind { file, dir, symlink, hardlink, fifo };
  std::string name;
  std::string content;  // file content, or the link's target
  int mode = 0644;
  Kind kind = Kind::file;

  static ArchiveEntry file(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), std::move(content), mode, Kind::file};
  }
  static ArchiveEntry dir(std::string name) { return {std::move(name), {}, 0755, Kind::dir}; }
  static ArchiveEntry symlink(std::string name, std::string target) { return {std::move(name), std::move(target), 0777, Kind::symlink}; }
  static ArchiveEntry hardlink(std::string name, std::string target) { return {std::move(name), std::move(target), 0644, Kind::hardlink}; }
  static ArchiveEntry fifo(std::string name) { return {std::move(name), {}, 0644, Kind::fifo}; }
};

// Both throw std::runtime_error when libarchive refuses an entry.

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);
std::string make_zip(const std::vector<ArchiveEntry>& entries);
std::string sha256_hex(const std::string& bytes);

}  // namespace vorlix::testsupport
