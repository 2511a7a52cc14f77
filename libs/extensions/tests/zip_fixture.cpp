/*
 * Builds extension packages as byte strings: crx2 and crx3 put a header of le32 fields and filler
 * bytes in front of a zip, and minimal_extension supplies the entries such a zip can hold.
 */
#include "zip_fixture.h"

#include <fmt/format.h>

namespace vorlix::extensions::testing {

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  // Lowest byte first: 258 (0x102) becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string crx2(std::string_view zip, std::uint32_t key_len, std::uint32_t sig_len) {
  // With the default lengths the zip starts at byte 28: 16 + 5 + 7.
  return "Cr24" + le32(2) + le32(key_len) + le32(sig_len) + std::string(key_len + sig_len, 'k') + std::string(zip);
}

std::string crx3(std::string_view zip, std::uint32_t header_len) {
  return "Cr24" + le32(3) + le32(header_len) + std::string(header_len, 'h') + std::string(zip);
}

std::string manifest_json(std::string_view name, std::string_view version) {
  // Doubled braces come out single; name and version go in without JSON escaping.
  return fmt::format(R"({{"manifest_version":3,"name":"{}","version":"{}","background":{{"service_worker":"bg.js"}}}})",
                     name, version);
}

std::vector<ArchiveEntry> minimal_extension() {
  return {{"manifest.json", manifest_json()}, {"bg.js", "console.log('bg');"}};
}

}  // namespace vorlix::extensions::testing
