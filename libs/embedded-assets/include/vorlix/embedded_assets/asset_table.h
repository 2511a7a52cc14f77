#pragma once
// The web build compiled into the program: brotli streams in one blob, found by key, plus the
// hash sources the content-security policy must allow. vorlix_asset_pack writes these tables as
// constants, so every view here points into static storage.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::embedded_assets {

enum class HashKind { script, style };

// One CSP source expression, e.g. "'sha256-...'", and the directive family it belongs to.
struct HashSource {
  HashKind kind;
  std::string_view text;

  friend bool operator==(const HashSource&, const HashSource&) = default;
};

// A file of the build, keyed by its path below the build directory with one leading "/"
// ("/index.html"); `size` bytes at `offset` in the blob hold one complete brotli stream.
struct Entry {
  std::string_view key;
  std::size_t offset;
  std::size_t size;
};

// The inline scripts of one page, as hash sources.
struct PageHashes {
  std::string_view key;
  std::span<const HashSource> sources;
};

struct AssetTable {
  std::span<const Entry> entries;  // sorted by key, byte-wise
  const unsigned char* blob;
  std::span<const HashSource> script_hashes;  // every script file, in key order
  std::span<const PageHashes> page_hashes;    // sorted by key
};

// The uncompressed bytes of the entry with exactly this key (case-sensitive); nothing when the
// key is absent or its stream does not decompress.
std::optional<std::string> get(const AssetTable& table, std::string_view key);

// The sources a page needs allowed: the script files' hashes, then the page's inline scripts.
std::vector<HashSource> hashes_for(const AssetTable& table, std::string_view page_key);

}  // namespace vorlix::embedded_assets
