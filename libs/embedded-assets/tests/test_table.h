#pragma once
// An asset table built in memory, for cases the packed fixture cannot show: broken streams,
// chosen keys and chosen contents.

#include <string>
#include <string_view>
#include <vector>

#include "vorlix/embedded_assets/asset_table.h"

namespace vorlix::embedded_assets::testing {

enum class Stored { intact, truncated, garbage, trailing_bytes, empty };

struct TestFile {
  std::string key;
  std::string bytes;
  Stored stored = Stored::intact;
};

struct TestPage {
  std::string_view key;
  std::vector<HashSource> sources;
};

class TestTable {
 public:
  explicit TestTable(std::vector<TestFile> files, std::vector<HashSource> script_hashes = {},
                     std::vector<TestPage> pages = {});
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  const AssetTable& table() const { return table_; }

 private:
  std::vector<TestFile> files_;
  std::string blob_;
  std::vector<Entry> entries_;
  std::vector<HashSource> script_hashes_;
  std::vector<TestPage> pages_;
  std::vector<PageHashes> page_hashes_;
  AssetTable table_{};
};

}  // namespace vorlix::embedded_assets::testing
