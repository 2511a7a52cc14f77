#pragma once
// AES-256-GCM over files, a buffer at a time: the same bytes `encrypt` and `decrypt`
// produce and accept, without holding a file or its blob in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vorlix/error/error.h"
#include "vorlix/extensions/archive.h"

namespace vorlix::extensions::detail {

struct SealedFile {
  Nonce nonce{};
  std::string sha256;             // of the written blob (ciphertext and tag)
  std::uint64_t blob_size = 0;    // plain size + 16
  std::uint64_t plain_size = 0;
};

// Reads `in_fd` to its end and writes the blob to `out` (created exclusively, 0600).
// A read failure is reported as the system's error text alone, so the caller can name
// the file it was reading; other failures carry their full text.
struct SealFailure {
  bool reading = false;
  std::string text;
};
std::expected<SealedFile, SealFailure> seal_file(const Key& key, int in_fd, const std::filesystem::path& out);

// Decrypts the blob file `sealed` into `out` (created or truncated). The plaintext is
// written before the tag can be checked, so `out` must lie where nothing uses it until
// this returns success ("AES-GCM 解密失败: bad decrypt" on a tag mismatch).
Status open_file(const Key& key, const Nonce& nonce, const std::filesystem::path& sealed,
                 const std::filesystem::path& out);

}  // namespace vorlix::extensions::detail
