#pragma once
// Zip and CRX packages built in the test from named entries (test support's zip
// writer), so every case's bytes are visible beside the case.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/testsupport/archives.h"

namespace vorlix::extensions::testing {

using testsupport::ArchiveEntry;
using testsupport::make_zip;

// "Cr24", version 2, key and signature of the given lengths, then the zip.
std::string crx2(std::string_view zip, std::uint32_t key_len = 5, std::uint32_t sig_len = 7);
// "Cr24", version 3, a header of the given length, then the zip.
std::string crx3(std::string_view zip, std::uint32_t header_len = 9);

std::string le32(std::uint32_t v);

// A minimal valid MV3 manifest and the entries of a loadable extension.
std::string manifest_json(std::string_view name = "Demo", std::string_view version = "1.0");
std::vector<ArchiveEntry> minimal_extension();

}  // namespace vorlix::extensions::testing
