// The archive transfer: streamed into the part file and resumed from its length. Threads
// that read the part file as it grows hash it and unpack it, so the archive is never held
// in memory and the unpack runs beside the transfer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "download_internal.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/http/client.h"
#include "vorlix/url/url.h"

namespace vorlix::browser_launcher::download_detail {
namespace {

constexpr std::size_t kFollowBlock = 1024 * 1024;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

using Fd = files::UniqueFd;

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string hex(const unsigned char* bytes, unsigned size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// How far the part file has grown, as the transfer reports it to the readers behind it.
// A reader is woken only once a whole block is there for it (or the end), not for every
// small piece the network hands over.
class Growth {
 public:
  void grew(std::uint64_t size) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      available_ = size;
      wake = available_ >= wake_at_;
      if (wake) wake_at_ = kNobody;
    }
    if (wake) changed_.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  void abort() {
    {
      std::lock_guard lock(mutex_);
      aborted_ = true;
    }
    changed_.notify_all();
  }
  void reset(std::uint64_t available, bool finished) {
    std::lock_guard lock(mutex_);
    available_ = available;
    finished_ = finished;
  }
  // Waits until the file holds more than `offset` bytes, a whole block beyond it when
  // more is coming, or no more will come; gives the size then. Fails once the transfer
  // was stopped.
  Result<std::uint64_t> wait_beyond(std::uint64_t offset, std::uint64_t block) {
    std::unique_lock lock(mutex_);
    const auto target = offset + block;
    while (!aborted_ && !finished_ && available_ < target) {
      wake_at_ = std::min(wake_at_, target);
      changed_.wait(lock);
    }
    if (aborted_) return fail("the transfer was stopped");
    return available_;
  }

 private:
  static constexpr std::uint64_t kNobody = ~std::uint64_t{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t available_ = 0;
  std::uint64_t wake_at_ = kNobody;  // the smallest size a waiting reader needs
  bool finished_ = false;
  bool aborted_ = false;
};

// One reader of the part file from its first byte, never past what the transfer wrote.
class PartReader {
 public:
  Status open(const fs::path& part) {
    fd_ = Fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return fail(os_error_text(errno));
    buffer_.resize(kFollowBlock);
    return {};
  }

  // The next bytes, waiting for the transfer when there are none yet; empty at the end.
  Result<std::string_view> next(Growth& growth) {
    auto available = growth.wait_beyond(offset_, buffer_.size());
    if (!available) return std::unexpected(available.error());
    if (*available <= offset_) return std::string_view();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *available - offset_));
    ssize_t got = 0;
    do {
      got = ::pread(fd_.get(), buffer_.data(), want, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return fail("the part file is shorter than what was written to it");
    offset_ += static_cast<std::uint64_t>(got);
    return std::string_view(buffer_.data(), static_cast<std::size_t>(got));
  }

 private:
  Fd fd_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
};

// Follows the part file while the transfer appends to it, on two threads of its own:
// one hashes every byte from the first, the other (when asked) unpacks the archive. The
// unpack ending early (a bad archive) does not stop the hashing: the checksum decides
// first which error is told.
class PartFollower {
 public:
  PartFollower(fs::path part, ArchiveType type, std::optional<fs::path> unpack_into)
      : part_(std::move(part)), type_(type), unpack_into_(std::move(unpack_into)) {}
  PartFollower(const PartFollower&) = delete;
  PartFollower& operator=(const PartFollower&) = delete;
  ~PartFollower() {
    growth_.abort();
    if (hasher_.joinable()) hasher_.join();
    if (unpacker_.joinable()) unpacker_.join();
  }

  // Starts following with `available` bytes already in the file; `finished`: no more come.
  Status start(std::uint64_t available, bool finished) {
    if (auto opened = hash_reader_.open(part_); !opened) return opened;
    if (unpack_into_) {
      if (auto opened = unpack_reader_.open(part_); !opened) return opened;
    }
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
    growth_.reset(available, finished);
    hasher_ = std::thread([this] { hash(); });
    if (unpack_into_) {
      unpacker_ = std::thread([this] {
        unpacked_ = unpack_stream(type_, [this] { return unpack_reader_.next(growth_); }, *unpack_into_, names_);
      });
    }
    return {};
  }

  void grew(std::uint64_t size) { growth_.grew(size); }
  void finish() { growth_.finish(); }
  void abort() { growth_.abort(); }

  Result<Downloaded> join() {
    if (hasher_.joinable()) hasher_.join();
    if (unpacker_.joinable()) unpacker_.join();
    if (read_error_) return std::unexpected(*read_error_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(digest_.get(), digest, &size) != 1) return fail("SHA-256 failed");
    return Downloaded{hex(digest, size), std::move(unpacked_), std::move(names_)};
  }

 private:
  void hash() {
    for (;;) {
      auto piece = hash_reader_.next(growth_);
      if (!piece) {
        read_error_ = piece.error();
        return;
      }
      if (piece->empty()) return;
      EVP_DigestUpdate(digest_.get(), piece->data(), piece->size());
    }
  }

  fs::path part_;
  ArchiveType type_;
  std::optional<fs::path> unpack_into_;
  Growth growth_;
  PartReader hash_reader_;
  PartReader unpack_reader_;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_;
  std::optional<Error> read_error_;    // hasher thread until joined
  std::optional<Status> unpacked_;     // unpacker thread until joined
  std::vector<std::string> names_;     // unpacker thread until joined
  std::thread hasher_;
  std::thread unpacker_;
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

Result<Downloaded> download_resumable(const ArchiveDownload& d) {
  std::uint64_t existing = 0;
  if (struct stat st{}; ::stat(d.part.c_str(), &st) == 0) existing = static_cast<std::uint64_t>(st.st_size);
  PartFollower follower(d.part, d.type, d.unpack_into);

  // A part file as long as the manifest says is the whole archive: no request at all.
  if (d.size_bytes && *d.size_bytes >= 1 && existing >= *d.size_bytes) {
    if (auto started = follower.start(existing, true); !started) {
      return fail("读取已下载 .part 失败: " + started.error().message);
    }
    auto outcome = follower.join();
    if (!outcome) return fail("读取已下载 .part 失败: " + outcome.error().message);
    return outcome;
  }

  const bool loopback = is_loopback_url(d.url);
  http::Request request;
  request.url = d.url;
  request.proxy = loopback ? http::Proxy::off : http::Proxy::system;
  if (existing > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");

  Fd part;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  http::StreamHandlers handlers{
      .on_head = [&](const http::ReplyHead& head) -> Status {
        if (head.status == 416) {
          (void)files::remove_file(d.part);
          return fail(subject(d) + " 续传偏移越界(本地缓存可能损坏)，已清理，请重试下载。");
        }
        if (!head.ok()) {
          return fail("下载 " + subject(d) + " 返回 HTTP " + http::status_text(head.status) + "：" + d.url +
                      "\n  请联系平台管理员检查 download_url。");
        }
        if (head.status == 206 && existing > 0) {
          // Bytes from anywhere but the part file's end would splice two archives together.
          if (const auto range = head.header("content-range"); range && !range_starts_at(*range, existing)) {
            (void)files::remove_file(d.part);
            return fail(subject(d) + " 续传响应的范围与本地断点不符（Content-Range: " + *range + "，断点 " +
                        std::to_string(existing) + " 字节），已清理，请重试下载。");
          }
          part = Fd(::open(d.part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
          if (!part) return fail("打开 .part 续写失败: " + os_error_text(errno));
        } else {
          existing = 0;
          part = Fd(::open(d.part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
          if (!part) return fail("创建 .part 失败: " + os_error_text(errno));
        }
        received = existing;
        total = d.size_bytes ? *d.size_bytes : head.content_length ? existing + *head.content_length : 0;
        (*d.progress)(existing, total);
        if (auto started = follower.start(existing, false); !started) {
          return fail("读取下载完成的 .part 失败: " + started.error().message);
        }
        return {};
      },
      .on_body = [&](std::string_view piece) -> Status {
        // A body longer than the manifest says would only fill the disk: it can never match.
        if (d.size_bytes && received + piece.size() > *d.size_bytes) {
          part.reset();
          (void)files::remove_file(d.part);
          return fail("下载 " + subject(d) + " 的数据超过 manifest 登记的大小（" + std::to_string(*d.size_bytes) +
                      " 字节），已停止并清理，请联系平台管理员检查 download_url。");
        }
        if (auto written = write_all(part.get(), piece); !written) {
          return fail("写 .part 失败: " + written.error().message);
        }
        received += piece.size();
        follower.grew(received);
        (*d.progress)(received, total);
        return {};
      },
  };
  const http::StreamOptions options{
      .stall_timeout = d.stall_timeout,
      // Browser code comes over TLS; plain http only from this machine (tests, local mirrors).
      .protocols = loopback ? "http,https" : "https",
      .redirect_protocols = "https",
      .max_redirects = 10,
  };

  auto exchange = http::stream(request, handlers, options);
  if (!exchange) {
    follower.abort();
    using Stage = http::StreamError::Stage;
    const auto& error = exchange.error();
    switch (error.stage) {
      case Stage::setup: return fail("构造下载 http client 失败: " + error.message);
      case Stage::connect:
        return fail("下载 " + subject(d) + " 失败：无法连接 " + d.url + "\n  原因：" + error.message);
      case Stage::body: return fail("下载 " + subject(d) + " 中断(已保留断点，可重试续传): " + error.message);
      case Stage::handler: return fail(error.message);
    }
  }
  if (auto closed = part.close(); !closed) {
    follower.abort();
    return fail("写 .part 失败: " + closed.error().message);
  }
  follower.finish();
  auto outcome = follower.join();
  if (!outcome) return fail("读取下载完成的 .part 失败: " + outcome.error().message);
  return outcome;
}

}  // namespace vorlix::browser_launcher::download_detail
