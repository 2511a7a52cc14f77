// The monolithic archive: a GNU tar inside gzip (level 6) inside AES-256-GCM, written
// and read as a stream so that neither side holds the whole profile in memory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "clock.h"
#include "digest.h"
#include "openssl_reason.h"
#include "staging.h"
#include "vorlix/extensions/archive.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/uuid/random.h"
#include "cipher_ctx_free.h"

namespace vorlix::extensions {
namespace {

using detail::ec_text;
using Sink = std::function<Status(std::string_view)>;

// One unit of work for reading files and ciphertext. Buffers of this size stay fixed however large
// the profile is, and a ciphertext piece fits the int lengths that the EVP calls take.
constexpr std::size_t kIoBuffer = 64 * 1024;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Encrypts what the gzip writer produces and hands it on: nonce first, tag last.
struct SealingWriter {
  // Gets the blob's bytes strictly in order: nonce, ciphertext pieces, tag. A failed Status from
  // it stops the archive.
  Sink sink;
  // Null if OpenSSL cannot allocate, so start() tests it before the first use and the other
  // methods rely on start() having succeeded.
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  std::string out;
  // Bytes that went into the cipher. These are gzip output, so this is the compressed size, not
  // the total of the files.
  std::uint64_t plain = 0;
  // The libarchive callback can only answer -1, so the real cause is kept here for
  // write_monolithic to return.
  std::optional<Error> error;

  // Must succeed before update() or finish(). The key comes from the ids and the salt and is the
  // same for the same inputs, so each archive draws a fresh random nonce: GCM must not use one
  // nonce twice under one key. The nonce is not secret and goes out in front, where the reader
  // needs it first.
  Status start(const Key& key) {
    Nonce nonce{};
    if (auto filled = uuid::fill_random(nonce); !filled) {
      return fail("AES-GCM 加密失败: " + os_error_text(filled.error().value()));
    }
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
      return fail("AES-GCM 加密失败: " + detail::openssl_reason());
    }
    return sink(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  }
  Status update(const void* data, std::size_t n) {
    // GCM gives back as many bytes as it takes. The extra 16 are the one block of slack that EVP
    // asks for in general, and only len bytes go to the sink.
    out.resize(n + 16);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          static_cast<const unsigned char*>(data), static_cast<int>(n)) != 1) {
      return fail("AES-GCM 加密失败: " + detail::openssl_reason());
    }
    plain += n;
    return sink(std::string_view(out.data(), static_cast<std::size_t>(len)));
  }
  // Call once, after archive_write_close has pushed the end of the gzip stream through update().
  // For GCM the final step yields no bytes, so len is 0, the tag starts at tail[0] and exactly 16
  // bytes go out. The array would still have room for a full block before the tag.
  Status finish() {
    unsigned char tail[32];
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), tail, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tail + len) != 1) {
      return fail("AES-GCM 加密失败: " + detail::openssl_reason());
    }
    return sink(std::string_view(reinterpret_cast<const char*>(tail), static_cast<std::size_t>(len) + 16));
  }
};

// libarchive hands over compressed bytes here. Answering n says that all of them were taken; -1
// makes the running write or close call fail.
la_ssize_t on_gzip_bytes(archive*, void* user, const void* data, size_t n) {
  auto& w = *static_cast<SealingWriter*>(user);
  if (auto s = w.update(data, n); !s) {
    w.error = s.error();
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Adds one regular file under the name rel. Size, mode, owner and time come from fstat on the open
// descriptor, so they describe the very file that is read even if the path is replaced meanwhile.
// O_NOFOLLOW refuses a symbolic link as the last part of the path.
Status append_file(archive* tar, const fs::path& file, const std::string& rel) {
  auto failed = [&](const std::string& why) { return fail(fmt::format("tar 追加 {} 失败: {}", rel, why)); };
  files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return failed(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed(os_error_text(errno));
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), rel.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Drops the file type bits, which are set separately above: 0100644 becomes 0644.
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  archive_entry_set_uid(entry.get(), st.st_uid);
  archive_entry_set_gid(entry.get(), st.st_gid);
  // Only whole seconds are stored, and unpack_tar sets whole seconds again.
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
  archive_entry_set_size(entry.get(), st.st_size);
  if (archive_write_header(tar, entry.get()) != ARCHIVE_OK) return failed(archive_error_string(tar));
  // Exactly the size in the header: a file that changes meanwhile cannot break the tar.
  std::string buffer(kIoBuffer, '\0');
  // Counts down from the size promised in the header. Bytes appended to the file after the fstat
  // are not read.
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd.get(), buffer.data(), static_cast<std::size_t>(std::min<off_t>(left, kIoBuffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(os_error_text(errno));
    // A read of 0 with bytes still owed means the file shrank, and the rest is filled with zeros.
    // With st_size 100000 and a file cut to 70000, the reads give 65536, then 4464, then 0, and
    // the last 30000 bytes are written as zeros.
    const std::size_t take = n == 0 ? static_cast<std::size_t>(std::min<off_t>(left, kIoBuffer)) : static_cast<std::size_t>(n);
    if (n == 0) std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take), '\0');
    if (archive_write_data(tar, buffer.data(), take) < 0) return failed(archive_error_string(tar));
    left -= static_cast<off_t>(take);
  }
  return {};
}

struct MonoStats {
  std::uint64_t plain_size = 0;
};

// The order is fixed: the nonce goes out, the files pass through tar, gzip and cipher, the tar is
// closed, then the tag follows. The sink sees bytes from the start, so on a failure it may already
// hold part of a blob.
Result<MonoStats> write_monolithic(const fs::path& profile_dir, std::string_view user_id, std::string_view profile_id,
                                   std::string_view salt, Sink sink) {
  std::error_code ec;
  const auto profile_status = fs::status(profile_dir, ec);
  // Checked before the sealer starts, so a missing profile sends nothing to the sink.
  if (ec || profile_status.type() == fs::file_type::not_found) return fail(fmt::format("profile 目录不存在: {}", profile_dir.string()));
  // Declared before tar and so destroyed after it. Freeing an archive that is still open closes it
  // first, which can call on_gzip_bytes with this object once more on an early return.
  SealingWriter sealer{std::move(sink)};
  if (auto s = sealer.start(derive_key(user_id, profile_id, salt)); !s) return std::unexpected(s.error());
  std::unique_ptr<archive, WriteFree> tar(archive_write_new());
  archive_write_set_format_gnutar(tar.get());
  archive_write_add_filter_gzip(tar.get());
  archive_write_set_filter_option(tar.get(), "gzip", "compression-level", "6");
  archive_write_set_bytes_per_block(tar.get(), 0);  // no padding after the gzip stream
  if (archive_write_open2(tar.get(), &sealer, nullptr, on_gzip_bytes, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(fmt::format("gzip finish: {}", archive_error_string(tar.get())));
  }
  auto walked = detail::walk_archived_files(profile_dir, [&](const fs::path& file, const std::string& rel) {
    auto added = append_file(tar.get(), file, rel);
    if (!added && sealer.error) return Status(std::unexpected(*sealer.error));
    return added;
  });
  if (!walked) return std::unexpected(walked.error());
  // Closing writes the end of the tar and of the gzip stream, and those bytes still go through
  // sealer.update(). The tag has to cover them, so finish() may only follow a successful close.
  if (archive_write_close(tar.get()) != ARCHIVE_OK) {
    if (sealer.error) return std::unexpected(*sealer.error);
    return fail(fmt::format("tar finish: {}", archive_error_string(tar.get())));
  }
  if (auto s = sealer.finish(); !s) return std::unexpected(s.error());
  // The blob is 28 bytes longer than this number, for the 12-byte nonce and the 16-byte tag: 1000
  // compressed bytes make a blob of 1028.
  return MonoStats{sealer.plain};
}

// The ciphertext's source: its length is known, so the tag can be held back.
class CipherSource {
 public:
  virtual ~CipherSource() = default;
  // The length of the whole blob, nonce and tag included. OpeningReader works out from it where
  // the ciphertext ends.
  virtual std::uint64_t size() const = 0;
  // Reads up to n bytes at the current position; 0 at the end.
  virtual Result<std::size_t> read(char* into, std::size_t n) = 0;
};

class MemorySource : public CipherSource {
 public:
  // Keeps a view and no copy, so the caller's bytes must outlive the source.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read(char* into, std::size_t n) override {
    // at_ never passes the end, so the subtraction cannot wrap. At the end take is 0, which is the
    // agreed sign for no more data.
    const std::size_t take = std::min(n, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, take, into);
    at_ += take;
    return take;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

class FileSource : public CipherSource {
 public:
  // Takes over the descriptor and reads on from its current position. The size is a snapshot: if
  // the file turns out shorter, read_exact reports an unexpected end, and bytes beyond the size
  // are left unread.
  FileSource(files::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(char* into, std::size_t n) override {
    for (;;) {
      // May return fewer bytes than asked for; read_exact loops until it has them all.
      const ssize_t got = ::read(fd_.get(), into, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(os_error(errno));
      return static_cast<std::size_t>(got);
    }
  }

 private:
  files::UniqueFd fd_;
  std::uint64_t size_;
};

// Decrypts the ciphertext for the tar reader; the tag is checked once all is read.
struct OpeningReader {
  // Not owned; it must outlive the reader.
  CipherSource* source;
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  std::uint64_t left = 0;  // ciphertext bytes not yet read
  std::string in = std::string(kIoBuffer, '\0');
  std::string out = std::string(kIoBuffer + 16, '\0');
  // Why on_plain_wanted answered -1, kept for restore_from because the callback cannot pass an
  // error on.
  std::optional<Error> error;

  // Reads the nonce from the front and must run before next(). The source has to hold at least 28
  // bytes, which restore_from checks first; otherwise the subtraction below would wrap.
  Status start(const Key& key) {
    Nonce nonce{};
    if (auto got = read_exact(reinterpret_cast<char*>(nonce.data()), nonce.size()); !got) return got;
    // Leaves out the 12-byte nonce and the 16-byte tag. A blob of 1028 bytes gives 1000, and once
    // next() has used those up the source stands exactly at the tag.
    left = source->size() - 28;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
      return fail("AES-GCM 解密失败: " + detail::openssl_reason());
    }
    return {};
  }
  // Fills all n bytes or fails. Running out early is an error here, since the lengths asked for
  // come from the source's own size.
  Status read_exact(char* into, std::size_t n) {
    while (n > 0) {
      auto got = source->read(into, n);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("unexpected end of file");
      into += *got;
      n -= *got;
    }
    return {};
  }
  // The next piece of plaintext; empty at the end of the ciphertext.
  Result<std::string_view> next() {
    // The view returned below points into out and holds only until the next call. Its bytes are
    // not yet authenticated, so whatever is made from them must stay provisional until finish()
    // succeeds.
    if (left == 0) return std::string_view();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
    if (auto got = read_exact(in.data(), want); !got) return std::unexpected(got.error());
    left -= want;
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(want)) != 1) {
      return fail("AES-GCM 解密失败: " + detail::openssl_reason());
    }
    return std::string_view(out.data(), static_cast<std::size_t>(len));
  }
  // Reads what the tar reader left and checks the tag.
  Status finish() {
    for (;;) {
      auto piece = next();
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) break;
    }
    unsigned char tag[16];
    if (auto got = read_exact(reinterpret_cast<char*>(tag), sizeof tag); !got) return got;
    int len = 0;
    // The expected tag must be set before the final call, because that call does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
      // Empties OpenSSL's queue so that a failed check gives the same reason whatever an earlier
      // step may have left there.
      ERR_clear_error();
      return fail("AES-GCM 解密失败: " + detail::openssl_reason(detail::bad_decrypt()));
    }
    return {};
  }
};

// Gives libarchive the next piece. The buffer belongs to the reader and stays valid until the next
// call, which is as long as libarchive needs it.
la_ssize_t on_plain_wanted(archive*, void* user, const void** buffer) {
  auto& r = *static_cast<OpeningReader*>(user);
  // Skip empty decrypt outputs (GCM returns what it was given, but be safe).
  for (;;) {
    auto piece = r.next();
    if (!piece) {
      r.error = piece.error();
      return -1;
    }
    // A result of 0 tells libarchive that the stream is over, so an empty piece may be passed on
    // only when no ciphertext is left.
    if (piece->empty() && r.left > 0) continue;
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
  }
}

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the entries below staging until the tar ends. On an error it returns at once and leaves
// what it has written; restore_from removes it.
Status unpack_tar(archive* tar, const fs::path& staging, const RestoreLimits& limits) {
  auto too_large = [&] { return fail(fmt::format("解包后大小超过上限（{} 字节）", limits.max_unpacked_bytes)); };
  std::uint64_t entries = 0;
  // Data written so far over all entries. It never exceeds max_unpacked_bytes, so the subtractions
  // from that limit cannot wrap. With a limit of 100 and 70 written, an entry that announces 40 is
  // refused because 40 is more than 30.
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(tar, &entry);
    if (r == ARCHIVE_EOF) return {};
    // A warning still comes with a usable entry; only the codes below it end the restore.
    if (r < ARCHIVE_WARN) return fail(archive_error_string(tar));
    // Directories and skipped names count too. With a limit of 3 the third entry passes and the
    // fourth fails.
    if (++entries > limits.max_entries) return fail(fmt::format("条目数超过上限（{}）", limits.max_entries));
    // What the header announces is refused before a byte of it is written.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_unpacked_bytes - unpacked) {
      return too_large();
    }
    const auto kind = archive_entry_filetype(entry);
    // A hard link is a property of the entry and not a file type of its own, so the type alone
    // would not show it.
    if (archive_entry_hardlink(entry) != nullptr || (kind != AE_IFREG && kind != AE_IFDIR)) {
      return fail(fmt::format("不支持的条目类型（{}）", kind == AE_IFLNK ? "符号链接"
                                                  : archive_entry_hardlink(entry) ? "硬链接"
                                                                                   : "设备或特殊文件"));
    }
    const char* raw = archive_entry_pathname(entry);
    const auto rel = detail::enclosed_name(raw ? raw : "");
    if (!rel) continue;  // would leave the staging directory: not written
    const fs::path target = staging / *rel;
    std::error_code ec;
    if (kind == AE_IFDIR) {
      fs::create_directories(target, ec);
      continue;
    }
    // The error is not looked at here: if the parent is missing, the open below fails and reports
    // it.
    fs::create_directories(target.parent_path(), ec);
    // O_TRUNC lets a later entry of the same name replace an earlier one. New files get 0644 less
    // the umask; the mode and owner in the header are not applied.
    files::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(fmt::format("{}: {}", rel->string(), os_error_text(errno)));
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(tar, &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got < ARCHIVE_WARN) return fail(archive_error_string(tar));
      // Checked for each block before it is written, since a header need not state a size.
      if (size > limits.max_unpacked_bytes - unpacked) return too_large();
      unpacked += size;
      if (::pwrite(fd.get(), block, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
        return fail(fmt::format("{}: {}", rel->string(), os_error_text(errno)));
      }
    }
    // Set after the last write, because writing would change the modification time again. A
    // failure here does not fail the restore.
    const struct timespec times[2] = {{archive_entry_mtime(entry), 0}, {archive_entry_mtime(entry), 0}};
    ::futimens(fd.get(), times);
  }
}

// Shared by both restore functions. Everything is unpacked into a staging directory, and swap_in
// is reached only when the tag matches and the tar was read to its end.
Status restore_from(const fs::path& profile_dir, std::string_view user_id, std::string_view profile_id,
                    CipherSource& source, std::string_view salt, const RestoreLimits& limits) {
  // Twelve bytes of nonce and sixteen of tag are the least a blob can hold.
  if (source.size() < 28) return fail("blob 过短，非合法 monolithic archive");
  OpeningReader opener{&source};
  if (auto s = opener.start(derive_key(user_id, profile_id, salt)); !s) return s;
  std::error_code ec;
  fs::create_directories(profile_dir, ec);
  if (ec) return fail("创建 profile 目录失败: " + ec_text(ec));
  const fs::path staging = profile_dir / fmt::format(".ext-restore-staging-{}", detail::unix_millis());
  // Clears a leftover whose name has the same millisecond stamp. Its error is overwritten by the
  // create call, whose result is the one that counts.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail("创建 staging 失败: " + ec_text(ec));

  std::unique_ptr<archive, ReadFree> tar(archive_read_new());
  archive_read_support_format_tar(tar.get());
  archive_read_support_format_gnutar(tar.get());
  archive_read_support_filter_gzip(tar.get());
  // Kept and not returned at once, because the tag's verdict has to be known before this one is
  // reported.
  Status unpacked;
  // Opening already pulls bytes through on_plain_wanted to recognise the gzip stream, so the
  // opener must have been started by now.
  if (archive_read_open(tar.get(), &opener, nullptr, on_plain_wanted, nullptr) != ARCHIVE_OK) {
    unpacked = fail(archive_error_string(tar.get()));
  } else {
    unpacked = unpack_tar(tar.get(), staging, limits);
  }
  // The tag decides first: a wrong key shows as garbage to the gzip reader.
  const Status authentic = opener.error ? Status(std::unexpected(*opener.error)) : opener.finish();
  if (!authentic || !unpacked) {
    fs::remove_all(staging, ec);
    if (!authentic) {
      const auto& text = authentic.error().message;
      // Read errors arrive without the prefix: an early end of the source becomes "AES-GCM 解密失败:
      // unexpected end of file".
      return fail(text.starts_with("AES-GCM") ? text : "AES-GCM 解密失败: " + text);
    }
    return fail("tar 解包失败: " + unpacked.error().message);
  }
  return detail::swap_in(profile_dir, staging, true);
}

}  // namespace

// Collects the whole blob in memory; archive_monolithic_to_file avoids that.
Result<MonolithicArchive> archive_monolithic_at_path(const fs::path& profile_dir, std::string_view user_id,
                                                     std::string_view profile_id, std::string_view salt) {
  MonolithicArchive out;
  auto stats = write_monolithic(profile_dir, user_id, profile_id, salt, [&](std::string_view bytes) -> Status {
    out.blob.append(bytes);
    return {};
  });
  if (!stats) return std::unexpected(stats.error());
  out.plain_size = stats->plain_size;
  // Counted from the directory after the archive is written, not from the entries in the tar.
  out.ext_count = count_all_ext_ids(profile_dir);
  return out;
}

// Hashes and counts the same bytes that it writes, nonce and tag included, so nothing has to be
// read back. The output is opened and truncated before the profile is looked at, and a failure
// leaves the file with what it holds by then.
Result<MonolithicFile> archive_monolithic_to_file(const fs::path& profile_dir, std::string_view user_id,
                                                  std::string_view profile_id, const fs::path& out_path,
                                                  std::string_view salt) {
  files::UniqueFd fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("create {}: {}", out_path.string(), os_error_text(errno)));
  MonolithicFile out;
  detail::Sha256 sha;
  auto stats = write_monolithic(profile_dir, user_id, profile_id, salt, [&](std::string_view bytes) -> Status {
    sha.update(bytes);
    out.size += bytes.size();
    while (!bytes.empty()) {
      // A write may take only part of the bytes; remove_prefix moves on to the rest.
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("write {}: {}", out_path.string(), os_error_text(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  });
  if (!stats) return std::unexpected(stats.error());
  out.sha256 = sha.hex_digest();
  out.plain_size = stats->plain_size;
  out.ext_count = count_all_ext_ids(profile_dir);
  return out;
}

Status restore_monolithic_at_path(const fs::path& profile_dir, std::string_view user_id, std::string_view profile_id,
                                  std::string_view blob, std::string_view salt, const RestoreLimits& limits) {
  MemorySource source(blob);
  return restore_from(profile_dir, user_id, profile_id, source, salt, limits);
}

Status restore_monolithic_from_file(const fs::path& profile_dir, std::string_view user_id,
                                    std::string_view profile_id, const fs::path& blob_file, std::string_view salt,
                                    const RestoreLimits& limits) {
  files::UniqueFd fd(::open(blob_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("读 body: {}", os_error_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("读 body: {}", os_error_text(errno)));
  // The source now owns the descriptor and closes it when this function returns.
  FileSource source(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  return restore_from(profile_dir, user_id, profile_id, source, salt, limits);
}

}  // namespace vorlix::extensions
