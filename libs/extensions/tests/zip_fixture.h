#pragma once
// Zip and CRX packages built in the test from named entries, so every case's bytes
// are visible beside the case.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::extensions::testing {

struct ZipEntry {
  enum Kind { file, dir, symlink, hardlink };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = file;
};

std::string make_zip(const std::vector<ZipEntry>& entries);

// "Cr24", version 2, key and signature of the given lengths, then the zip.
std::string crx2(std::string_view zip, std::uint32_t key_len = 5, std::uint32_t sig_len = 7);
// "Cr24", version 3, a header of the given length, then the zip.
std::string crx3(std::string_view zip, std::uint32_t header_len = 9);

std::string le32(std::uint32_t v);

// A minimal valid MV3 manifest and the entries of a loadable extension.
std::string manifest_json(std::string_view name = "Demo", std::string_view version = "1.0");
std::vector<ZipEntry> minimal_extension();

}  // namespace vorlix::extensions::testing
