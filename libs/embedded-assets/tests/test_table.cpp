/*
 * Compresses each test file, alters the stream as its Stored value asks, and joins the results
 * into one blob with an entry per file. The finished table points into this object's own members,
 * so it must not outlive the object.
 */
#include "test_table.h"

#include <algorithm>

#include "pack.h"

namespace vorlix::embedded_assets::testing {
namespace {

std::string stored_bytes(const TestFile& file) {
  const std::string stream = pack::compress(file.bytes, 9);
  switch (file.stored) {
    case Stored::intact:
      return stream;
    case Stored::truncated:
      return stream.substr(0, stream.size() - 1);
    case Stored::garbage:
      // Window bits 0b1000001 and reserved meta-block bits: no decoder accepts this.
      return std::string("\x81\xff\xff\xff not a brotli stream", 24);
    case Stored::trailing_bytes:
      return stream + "trailing";
    case Stored::empty:
      return {};
  }
  return stream;
}

}  // namespace

TestTable::TestTable(std::vector<TestFile> files, std::vector<HashSource> script_hashes, std::vector<TestPage> pages)
    : files_(std::move(files)), script_hashes_(std::move(script_hashes)), pages_(std::move(pages)) {
  std::ranges::sort(files_, {}, &TestFile::key);
  std::ranges::sort(pages_, {}, &TestPage::key);
  for (const auto& file : files_) {
    const std::string stored = stored_bytes(file);
    // The offset is the blob's size before appending: stored sizes 10 and 7 give offsets 0 and 10.
    entries_.push_back({file.key, blob_.size(), stored.size()});
    blob_ += stored;
  }
  for (const auto& page : pages_) page_hashes_.push_back({page.key, page.sources});
  // Built last, since growing blob_ may move the bytes that data() points at.
  table_ = AssetTable{entries_, reinterpret_cast<const unsigned char*>(blob_.data()), script_hashes_, page_hashes_};
}

}  // namespace vorlix::embedded_assets::testing
