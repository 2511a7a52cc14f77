#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vorlix::agent_runtime::testing {

// Writes `text` as the whole of `file`, making its directory first.
inline void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace vorlix::agent_runtime::testing
