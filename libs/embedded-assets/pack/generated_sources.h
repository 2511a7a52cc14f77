#pragma once
// The texts the packer writes for the build: the table as C++ and the blob as an assembler
// include, plus a depfile naming every input.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::embedded_assets::pack {

struct PackedEntry {
  std::string key;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct PackedTable {
  std::string prefix;                           // the accessor's name; `<prefix>_blob` the blob's symbol
  std::vector<PackedEntry> entries;             // sorted by key
  std::vector<std::string> script_hashes;       // in key order
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;  // sorted by key
};

// A C identifier, usable as both a C++ function name and an assembler symbol.
bool is_valid_prefix(const std::string& prefix);

std::string table_source(const PackedTable& table);
std::string blob_assembly(const std::string& prefix, const std::filesystem::path& blob);
std::string depfile(const std::filesystem::path& target, const std::vector<std::filesystem::path>& inputs);

}  // namespace vorlix::embedded_assets::pack
