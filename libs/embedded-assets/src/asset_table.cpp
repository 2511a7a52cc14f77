/*
 * Finds an asset by key and returns its decompressed bytes, and collects the hash sources that
 * apply to a page. Both lookups are binary searches followed by an exact comparison, so entries
 * and page_hashes must be sorted by key. A stored stream that is not one complete brotli stream
 * gives the same empty result as a missing key.
 */
#include "vorlix/embedded_assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace vorlix::embedded_assets {
namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Exactly one complete stream: a truncated stream or bytes after its end count as broken.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  // The stored size is only a starting guess; the string grows as chunks arrive.
  out.reserve(size);
  std::array<std::uint8_t, kChunk> input;
  std::array<std::uint8_t, kChunk> output;
  std::size_t read = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = input.data();
  for (;;) {
    // Refill only once the decoder has used up the last chunk: when the output fills first, unread
    // input remains at next_in and must survive the next round.
    if (avail_in == 0 && read < size) {
      avail_in = std::min(kChunk, size - read);
      std::copy_n(data + read, avail_in, input.begin());
      read += avail_in;
      next_in = input.data();
    }
    std::size_t avail_out = output.size();
    std::uint8_t* next_out = output.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append before looking at the result, because the call that reports success can also deliver
    // the last bytes.
    out.append(reinterpret_cast<const char*>(output.data()), static_cast<std::size_t>(next_out - output.data()));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0 || read != size) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // With nothing left to feed, the stream is cut short. An empty entry ends here in the
        // first round.
        if (avail_in == 0 && read == size) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> get(const AssetTable& table, std::string_view key) {
  const auto it = std::ranges::lower_bound(table.entries, key, {}, &Entry::key);
  // lower_bound gives the first key not less than the one asked, so "/assets/app" lands on
  // "/assets/app.js" and needs this check.
  if (it == table.entries.end() || it->key != key) return std::nullopt;
  return decompress(table.blob + it->offset, it->size);
}

std::vector<HashSource> hashes_for(const AssetTable& table, std::string_view page_key) {
  // Script hashes go to each page, in table order and with duplicates kept.
  std::vector<HashSource> sources(table.script_hashes.begin(), table.script_hashes.end());
  const auto page = std::ranges::lower_bound(table.page_hashes, page_key, {}, &PageHashes::key);
  if (page != table.page_hashes.end() && page->key == page_key) {
    sources.insert(sources.end(), page->sources.begin(), page->sources.end());
  }
  return sources;
}

}  // namespace vorlix::embedded_assets
