// The archive transfer: streamed into the part file and resumed from its length, hashed
// on the calling thread as the bytes go by, so the archive is never held in memory and
// nothing is unpacked before its checksum is known.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "download_internal.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/url/url.h"

namespace vorlix::browser_launcher::download_detail {
namespace {

using Fd = files::UniqueFd;

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// SHA-256 of the part file's bytes, fed in order from the first.
class Sha256 {
 public:
  Status start() {
    context_.reset(EVP_MD_CTX_new());
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
    return {};
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // The bytes already in the file, read from its start.
  Status add_file(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    std::string buffer(kReadBlock, '\0');
    for (;;) {
      const auto got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (got == 0) return {};
      add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
  Result<std::string> hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return fail("SHA-256 failed");
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0xF];
    }
    return out;
  }

 private:
  struct Deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> context_;
};

// "bytes 100-199/200" starts at 100.
bool range_starts_at(std::string_view content_range, std::uint64_t offset) {
  constexpr std::string_view kUnit = "bytes ";
  if (!content_range.starts_with(kUnit)) return false;
  content_range.remove_prefix(kUnit.size());
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(content_range.data(), content_range.data() + content_range.size(), start);
  return error == std::errc() && end != content_range.data() + content_range.size() && *end == '-' && start == offset;
}

std::string subject(const ArchiveDownload& d) { return std::string(d.kind_id) + " v" + std::string(d.version); }

}  // namespace

bool is_loopback_url(std::string_view text) {
  const auto parsed = url::parse_absolute(text);
  if (!parsed || !parsed->host) return false;
  const auto& host = *parsed->host;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_allowed_download_url(std::string_view text) {
  const auto parsed = url::parse_absolute(text);
  // Not a URL at all: the request itself fails and says so.
  if (!parsed) return true;
  return parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_url(text));
}

namespace {

cloud_client::Call archive_call(const ArchiveDownload& d, std::uint64_t existing) {
  const bool loopback = is_loopback_url(d.url);
  auto call = cloud_client::Call::get_url(d.url).with_limit(d.limit);
  call.proxy = loopback ? cloud_client::ProxyRule::off : cloud_client::ProxyRule::system;
  if (existing > 0) call.with_header("Range", "bytes=" + std::to_string(existing) + "-");
  call.stall = d.stall_timeout;
  call.max_body = static_cast<std::size_t>(d.max_bytes);
  // Browser code comes over TLS; plain http only from this machine (tests, local mirrors).
  call.protocols = loopback ? "http,https" : "https";
  call.redirect_protocols = "https";
  call.max_redirects = 10;
  return call;
}

// One transfer into the part file: the reply's head decides whether the bytes resume the
// file or replace it, and every piece of the body is written and hashed in order.
class PartStream {
 public:
  PartStream(const ArchiveDownload& d, std::uint64_t existing, Sha256& hash)
      : d_(d), existing_(existing), hash_(hash) {}

  Status head(const cloud_client::Head& head) {
    if (head.status == 416) {
      (void)files::remove_file(d_.part);
      refused_kind_ = DownloadErrc::cloud;
      return fail(subject(d_) + " 续传偏移越界(本地缓存可能损坏)，已清理，请重试下载。");
    }
    if (!head.ok()) {
      refused_kind_ = DownloadErrc::cloud;
      return fail("下载 " + subject(d_) + " 返回 HTTP " + cloud_client::status_text(head.status) + "：" + d_.url +
                  "\n  请联系平台管理员检查 download_url。");
    }
    if (auto opened = head.status == 206 && existing_ > 0 ? resume(head) : restart(); !opened) return opened;
    received_ = existing_;
    const std::uint64_t announced = d_.size_bytes.value_or(0);
    total_ = announced >= 1 ? announced : head.content_length ? existing_ + *head.content_length : 0;
    report();
    return {};
  }

  Status body(std::string_view piece) {
    // No browser archive comes near the bound; a body that passes it would only fill
    // the disk.
    if (received_ + piece.size() > d_.max_bytes) {
      part_.reset();
      (void)files::remove_file(d_.part);
      refused_kind_ = DownloadErrc::cloud;
      return fail("下载 " + subject(d_) + " 的数据超过上限 " + std::to_string(d_.max_bytes) + " 字节（" +
                  binary_size_text(d_.max_bytes) +
                  "），没有哪个浏览器安装包有这么大，已停止并清理，请联系平台管理员检查 download_url。");
    }
    if (auto written = write_all(part_.get(), piece); !written) {
      refused_kind_ = DownloadErrc::disk;
      return fail("写 .part 失败: " + written.error().message);
    }
    hash_.add(piece);
    received_ += piece.size();
    report();
    return {};
  }

  // What a refusal of the head or body handler was, as they can only give the text.
  DownloadErrc refused_kind() const { return refused_kind_; }
  Status close() { return part_.close(); }

 private:
  // Appends to the part file, whose bytes are hashed first.
  Status resume(const cloud_client::Head& head) {
    // Bytes from anywhere but the part file's end would splice two archives together.
    if (const auto range = head.header("content-range"); range && !range_starts_at(*range, existing_)) {
      (void)files::remove_file(d_.part);
      refused_kind_ = DownloadErrc::cloud;
      return fail(subject(d_) + " 续传响应的范围与本地断点不符（Content-Range: " + *range + "，断点 " +
                  std::to_string(existing_) + " 字节），已清理，请重试下载。");
    }
    refused_kind_ = DownloadErrc::disk;
    part_ = Fd(::open(d_.part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!part_) return fail("打开 .part 续写失败: " + os_error_text(errno));
    if (auto read = hash_.add_file(d_.part); !read) return fail("读取已下载 .part 失败: " + read.error().message);
    return {};
  }

  Status restart() {
    existing_ = 0;
    refused_kind_ = DownloadErrc::disk;
    part_ = Fd(::open(d_.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!part_) return fail("创建 .part 失败: " + os_error_text(errno));
    return {};
  }

  // The announced size only feeds progress; once the bytes pass it, the total is unknown.
  void report() { (*d_.progress)(received_, received_ > total_ ? 0 : total_); }

  const ArchiveDownload& d_;
  std::uint64_t existing_;
  Sha256& hash_;
  Fd part_;
  DownloadErrc refused_kind_ = DownloadErrc::cloud;
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
};

DownloadError transfer_failure(const ArchiveDownload& d, const cloud_client::StreamFailure& error,
                               DownloadErrc refused_kind) {
  if (error.refused) return download_fail(refused_kind, error.refused->message).error();
  if (error.head_seen) {
    return download_fail(DownloadErrc::no_connection,
                         "下载 " + subject(d) + " 中断(已保留断点，可重试续传): " + error.error.detail)
        .error();
  }
  return download_fail(DownloadErrc::no_connection,
                       "下载 " + subject(d) + " 失败：无法连接 " + d.url + "\n  原因：" + error.error.detail)
      .error();
}

DownloadResult<Downloaded> digest_of(Sha256& hash) {
  auto digest = hash.hex();
  if (!digest) return download_fail(DownloadErrc::other, digest.error().message);
  return Downloaded{std::move(*digest)};
}

}  // namespace

DownloadResult<Downloaded> download_resumable(const ArchiveDownload& d) {
  std::uint64_t existing = 0;
  if (struct stat st{}; ::stat(d.part.c_str(), &st) == 0) existing = static_cast<std::uint64_t>(st.st_size);
  Sha256 hash;
  if (auto started = hash.start(); !started) return download_fail(DownloadErrc::other, started.error().message);

  // A part file exactly as long as the manifest says is the whole archive: no request at
  // all. A longer one proves the size wrong and is resumed like any other.
  const std::uint64_t announced = d.size_bytes.value_or(0);
  if (announced >= 1 && existing == announced) {
    if (auto read = hash.add_file(d.part); !read) {
      return download_fail(DownloadErrc::disk, "读取已下载 .part 失败: " + read.error().message);
    }
    return digest_of(hash);
  }

  PartStream stream(d, existing, hash);
  cloud_client::StreamHandlers handlers{
      .on_head = [&stream](const cloud_client::Head& head) { return stream.head(head); },
      .on_body = [&stream](std::string_view piece) { return stream.body(piece); },
  };
  auto exchange = cloud_client::stream(*d.cloud, archive_call(d, existing), handlers);
  if (!exchange) return std::unexpected(transfer_failure(d, exchange.error(), stream.refused_kind()));
  if (auto closed = stream.close(); !closed) return download_fail(DownloadErrc::disk, "写 .part 失败: " + closed.error().message);
  return digest_of(hash);
}

}  // namespace vorlix::browser_launcher::download_detail
