/*
 * Encrypts and decrypts files with AES-256-GCM through fixed-size buffers, so memory use does not
 * grow with the file. A blob is the ciphertext followed by its 16-byte tag; the nonce is not in
 * it, so it travels separately from seal_file's result to open_file's argument. Both functions
 * share the read and write helpers, which hide interrupted calls, and both check the final close
 * before they report success.
 */
#include "stream_crypto.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "digest.h"
#include "openssl_reason.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/uuid/random.h"
#include "cipher_ctx_free.h"

namespace vorlix::extensions::detail {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// 0 or the errno of the failed write.
int write_all(int fd, const unsigned char* data, std::size_t size) {
  // write() may take fewer bytes than offered, so the loop advances by what was taken until
  // nothing is left.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Bytes read, or -errno.
ssize_t read_some(int fd, unsigned char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // The negated errno lets one return value carry a count, the end of the file (0) or an error.
    // A count below `size` is normal, so callers loop.
    return n < 0 ? -errno : n;
  }
}

}  // namespace

// Reads from the descriptor's current offset, which the caller must have placed. Only a failed
// read sets `reading`. On failure a partly written `out` stays behind for the caller to remove.
std::expected<SealedFile, SealFailure> seal_file(const Key& key, int in_fd, const std::filesystem::path& out) {
  auto failure = [](std::string text) { return std::unexpected(SealFailure{false, std::move(text)}); };
  SealedFile sealed;
  // GCM loses its protection if a nonce repeats under the same key, so each file draws a fresh
  // random one.
  if (auto nonce = uuid::fill_random(sealed.nonce); !nonce) {
    return failure("AES-GCM 加密失败: " + os_error_text(nonce.error().value()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.nonce.data()) != 1) {
    return failure("AES-GCM 加密失败: " + detail::openssl_reason());
  }
  files::UniqueFd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst) return failure(fmt::format("create {}: {}", out.string(), os_error_text(errno)));
  Sha256 sha;
  // The 16 extra bytes leave room for the tag, which is appended to the output of the final step.
  std::vector<unsigned char> in(kChunk), enc(kChunk + 16);
  // Everything written passes through here, so the digest and `blob_size` cover exactly the bytes
  // of the blob, tag included.
  auto emit = [&](const unsigned char* data, std::size_t n) -> int {
    sha.update(std::string_view(reinterpret_cast<const char*>(data), n));
    sealed.blob_size += n;
    return write_all(dst.get(), data, n);
  };
  for (;;) {
    const ssize_t n = read_some(in_fd, in.data(), in.size());
    if (n < 0) return std::unexpected(SealFailure{true, os_error_text(static_cast<int>(-n))});
    if (n == 0) break;
    sealed.plain_size += static_cast<std::uint64_t>(n);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), enc.data(), &len, in.data(), static_cast<int>(n)) != 1) {
      return failure("AES-GCM 加密失败: " + detail::openssl_reason());
    }
    if (int e = emit(enc.data(), static_cast<std::size_t>(len)); e != 0) {
      return failure(fmt::format("write {}: {}", out.string(), os_error_text(e)));
    }
  }
  int len = 0;
  // The tag exists only after the final step. GCM holds back no partial block, so `len` is 0 here
  // and the last emit writes just the tag: 600000 plain bytes give a blob of 600016.
  if (EVP_EncryptFinal_ex(ctx.get(), enc.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, enc.data() + len) != 1) {
    return failure("AES-GCM 加密失败: " + detail::openssl_reason());
  }
  if (int e = emit(enc.data(), static_cast<std::size_t>(len) + 16); e != 0) {
    return failure(fmt::format("write {}: {}", out.string(), os_error_text(e)));
  }
  // Some file systems report a failed write only on close, so success waits for it.
  if (auto closed = dst.close(); !closed) return failure(fmt::format("write {}: {}", out.string(), closed.error().message));
  sealed.sha256 = sha.hex_digest();
  return sealed;
}

Status open_file(const Key& key, const Nonce& nonce, const std::filesystem::path& sealed,
                 const std::filesystem::path& out) {
  files::UniqueFd src(::open(sealed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return fail("read: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return fail("read: " + os_error_text(errno));
  const auto total = static_cast<std::uint64_t>(st.st_size);
  // A blob shorter than the tag cannot be valid. One of exactly 16 bytes is an empty file: the
  // loop below is skipped, but its tag is still checked.
  if (total < 16) return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail("AES-GCM 解密失败: " + detail::openssl_reason());
  }
  files::UniqueFd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!dst) return fail(fmt::format("create {}: {}", out.string(), os_error_text(errno)));
  std::vector<unsigned char> in(kChunk), plain(kChunk + 16);
  // Reads stop at this bound so that the tag is never fed to the cipher as ciphertext. A blob of
  // 600016 bytes leaves 600000 to decrypt.
  std::uint64_t left = total - 16;  // the tag follows the ciphertext
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    const ssize_t n = read_some(src.get(), in.data(), want);
    if (n < 0) return fail("read: " + os_error_text(static_cast<int>(-n)));
    if (n == 0) return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));  // the file shrank under us
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in.data(), static_cast<int>(n)) != 1) {
      return fail("AES-GCM 解密失败: " + detail::openssl_reason());
    }
    if (int e = write_all(dst.get(), plain.data(), static_cast<std::size_t>(len)); e != 0) {
      return fail(fmt::format("write {}: {}", out.string(), os_error_text(e)));
    }
    left -= static_cast<std::uint64_t>(n);
  }
  unsigned char tag[16];
  std::size_t got = 0;
  while (got < sizeof tag) {
    const ssize_t n = read_some(src.get(), tag + got, sizeof tag - got);
    if (n < 0) return fail("read: " + os_error_text(static_cast<int>(-n)));
    if (n == 0) return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));
    got += static_cast<std::size_t>(n);
  }
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, what lies in `out` is unauthenticated.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data(), &len) != 1) {
    // OpenSSL keeps its errors in a per-thread queue; clearing it stops this failure from turning
    // up in a later message, and the text reported here is always the same.
    ERR_clear_error();
    return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));
  }
  if (auto closed = dst.close(); !closed) return fail(fmt::format("write {}: {}", out.string(), closed.error().message));
  return {};
}

}  // namespace vorlix::extensions::detail
