/*
 * Turns a directory of built web files into one blob of brotli streams plus the sources that
 * describe it. Files are listed and sorted by key, then read, hashed, rewritten if they are pages,
 * compressed and appended in that order, which keeps every table sorted without further work.
 * Output starts only after all inputs have been packed, so an unreadable file leaves earlier
 * outputs as they were. Errors come back as a Status with a message naming the path or option.
 */
#include "pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "generated_sources.h"
#include "hash_source.h"
#include "html_rewrite.h"
#include "vorlix/files/files.h"

namespace vorlix::embedded_assets::pack {
namespace {

namespace fs = std::filesystem;

constexpr int kWindowBits = 22;

struct DistFile {
  std::string key;
  fs::path path;
};

struct DistListing {
  std::vector<DistFile> files;       // sorted by key
  std::vector<fs::path> directories;  // their listings change when a file comes or goes
};

Result<DistListing> list_dist(const fs::path& dist) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail("asset pack: not a directory: " + dist.string());
  DistListing listing;
  listing.directories.push_back(fs::absolute(dist));
  // If opening fails, ec is set, the loop is skipped and the check after it reports the error. A
  // failing increment ends the loop the same way.
  fs::recursive_directory_iterator it(dist, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (it->is_directory(ec)) {
      listing.directories.push_back(fs::absolute(path));
    } else if (it->is_regular_file(ec)) {
      // Keys are relative to the build directory with forward slashes: dist/a/b.js below dist
      // becomes "/a/b.js".
      listing.files.push_back({"/" + path.lexically_relative(dist).generic_string(), fs::absolute(path)});
    }
    if (ec) return fail("asset pack: cannot read " + path.string() + ": " + ec.message());
  }
  if (ec) return fail("asset pack: cannot list " + dist.string() + ": " + ec.message());
  // Directory iteration has no defined order; sorting gives the table its key order and makes
  // equal builds produce equal bytes.
  std::ranges::sort(listing.files, {}, &DistFile::key);
  return listing;
}

Status write_if_changed(const fs::path& file, std::string_view bytes) {
  // A file that cannot be read, such as one not there yet, counts as changed and is written.
  if (auto old = files::read_all(file); old && *old == bytes) return {};
  if (auto written = files::write_atomic(file, bytes, {.mode = 0644, .sync = false}); !written) {
    return fail("asset pack: cannot write " + file.string() + ": " + written.error().message);
  }
  return {};
}

}  // namespace

std::string compress(std::string_view bytes, int quality) {
  // The capacity goes in as the room in the buffer and comes out as the stream's length, hence the
  // resize below. The size bound is 0 when it would overflow, and the minimum of 64 still leaves a
  // buffer then.
  std::size_t capacity = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64);
  std::string out(capacity, '\0');
  if (!BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &capacity,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(capacity);
  return out;
}

Status pack(const PackOptions& options) {
  // Checked before any work, since the prefix becomes part of file names, symbols and generated
  // code.
  if (!is_valid_prefix(options.prefix)) return fail("asset pack: symbol prefix is not a C identifier: " + options.prefix);
  if (options.quality < 0 || options.quality > 11) return fail("asset pack: quality must be 0..11");

  auto listing = list_dist(options.dist_dir);
  if (!listing) return std::unexpected(listing.error());

  PackedTable table{.prefix = options.prefix};
  std::string blob;
  std::vector<fs::path> inputs = listing->directories;
  for (const auto& file : listing->files) {
    auto bytes = files::read_all(file.path);
    if (!bytes) return fail("asset pack: cannot read " + file.path.string() + ": " + bytes.error().message);
    inputs.push_back(file.path);

    // Hashed before compression, because a browser compares the hash with the uncompressed script.
    if (file.key.ends_with(".js")) table.script_hashes.push_back(sha256_source(*bytes));
    if (file.key.ends_with(".html")) {
      // The rewritten page is what gets stored. Rewriting copies script text unchanged, so hashes
      // of the inline scripts still match the page as served.
      RewrittenPage page = rewrite_page(*bytes);
      *bytes = std::move(page.text);
      if (!page.inline_scripts.empty()) {
        // These references point into the vector's last element and hold only until the next
        // emplace_back, so the hashes are filled in at once.
        auto& [key, hashes] = table.page_hashes.emplace_back(file.key, std::vector<std::string>{});
        for (const auto& script : page.inline_scripts) hashes.push_back(sha256_source(script));
      }
    }

    const std::string stored = compress(*bytes, options.quality);
    // Even an empty file compresses to at least one byte, so an empty result can only mean
    // failure.
    if (stored.empty()) return fail("asset pack: brotli could not compress " + file.path.string());
    // The offset is the blob's size before appending: streams of 10 and 7 bytes get offsets 0 and
    // 10.
    table.entries.push_back({file.key, blob.size(), stored.size()});
    blob += stored;
  }

  if (auto made = files::create_dirs(options.out_dir); !made) {
    return fail("asset pack: cannot create " + options.out_dir.string() + ": " + made.error().message);
  }
  // Made absolute because the assembler would look up a relative .incbin path from its own working
  // directory.
  const fs::path out_dir = fs::absolute(options.out_dir);
  const fs::path blob_file = out_dir / (options.prefix + "_blob.bin");
  const fs::path table_file = out_dir / (options.prefix + "_table.cpp");
  // The blob first: a build that sees a new table must also see the bytes it points into.
  if (auto written = write_if_changed(blob_file, blob); !written) return written;
  const fs::path assembly_file = out_dir / (options.prefix + "_blob.S");
  if (auto written = write_if_changed(assembly_file, blob_assembly(options.prefix, blob_file)); !written) return written;
  if (auto written = write_if_changed(table_file, table_source(table)); !written) return written;
  if (options.depfile) {
    // Always written: the build tool consumes and removes it after each run.
    if (auto written = files::write_atomic(*options.depfile, depfile(table_file, inputs), {.mode = 0644, .sync = false});
        !written) {
      return fail("asset pack: cannot write " + options.depfile->string() + ": " + written.error().message);
    }
  }
  return {};
}

}  // namespace vorlix::embedded_assets::pack
