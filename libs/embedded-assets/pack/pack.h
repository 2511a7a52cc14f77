#pragma once
// Packs a web build directory into the sources that compile it into the program:
// <prefix>_blob.bin, <prefix>_blob.S and <prefix>_table.cpp in the output directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::embedded_assets::pack {

struct PackOptions {
  std::filesystem::path dist_dir;
  std::filesystem::path out_dir;
  std::string prefix;
  int quality = 9;  // brotli quality, 0..11
  // A make-style depfile naming every file and directory of the build, for the build system.
  std::optional<std::filesystem::path> depfile;
};

// Writes each output only when its content changed, so an unchanged build recompiles nothing.
Status pack(const PackOptions& options);

// One complete brotli stream of the bytes (window 2^22, generic mode).
std::string compress(std::string_view bytes, int quality);

}  // namespace vorlix::embedded_assets::pack
