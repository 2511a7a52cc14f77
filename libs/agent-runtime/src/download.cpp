/*
 * Installs the gateway's runtime on disk and returns its directory and version.
 * ensure_installed_impl takes a developer checkout if one is named; otherwise it fetches a
 * manifest, checks its fields, downloads the archive, compares its sha256, unpacks it and writes a
 * stamp. The archive and the stamp are the state carried between attempts: a partial archive is
 * resumed, and a version directory counts as installed only when its stamp equals the manifest's
 * checksum. Without a manifest, the most recently changed runtime on disk is used. Blocking work
 * runs on the pools of RunTime, off the coroutine's own thread.
 */
#include "vorlix/agent_runtime/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fmt/format.h>

#include "sys_text.h"
#include "unpack.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/cloud_client/api_root.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/http/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/utf8.h"
#include "vorlix/text/white_space.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kManifestFields[] = {"platform", "version", "downloadUrl", "sha256", "sizeBytes", "archiveType"};

void emit(const InstallProgressFn& progress, std::string stage, std::uint64_t downloaded, std::uint64_t total,
          std::optional<std::string> message = std::nullopt) {
  if (progress) progress(InstallProgress{std::move(stage), downloaded, total, std::move(message)});
}

using detail::io_error;

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!text::is_ascii_hex(c)) return false;
  }
  return true;
}

}  // namespace

// Checks only the shape of the reply. A manifest without sha256 or sizeBytes still parses;
// check_manifest later refuses the missing checksum, while a missing size just means that the
// length is not known beforehand. When a key is repeated, its last value counts.
StepResult<RemoteManifest> RemoteManifest::parse(std::string_view body) {
  auto bad = [](std::string detail) { return step_fail(StepErrc::bad_reply, std::move(detail)); };
  auto value = json::parse(body, {.duplicates = json::Duplicates::last_wins});
  if (!value) return bad(value.error().message);
  auto fields = json::Fields::of(*value, {"RemoteManifest", kManifestFields});
  if (!fields) return bad(fields.error().message);
  RemoteManifest m;
  auto platform = fields->string("platform");
  if (!platform) return bad(platform.error().message);
  auto version = fields->string("version");
  if (!version) return bad(version.error().message);
  auto url = fields->string("downloadUrl");
  if (!url) return bad(url.error().message);
  auto sha = fields->opt_string("sha256");
  if (!sha) return bad(sha.error().message);
  auto size = fields->opt_u64("sizeBytes");
  if (!size) return bad(size.error().message);
  auto type = fields->string("archiveType");
  if (!type) return bad(type.error().message);
  m.platform = std::move(*platform);
  m.version = std::move(*version);
  m.download_url = std::move(*url);
  m.sha256 = std::move(*sha);
  m.size_bytes = *size;
  m.archive_type = std::move(*type);
  return m;
}

// The version becomes a directory name and part of the archive's file name, so no path separator
// may pass. "1.2.3+b4" is accepted; "..", "a/b" and an empty text are not.
bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 128 || version == "." || version == "..") return false;
  for (char c : version) {
    if (!(text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  }
  return true;
}

// Gives one path or none; a value that is not valid UTF-8 counts as not set.
std::vector<fs::path> collect_dev_candidates() {
  const char* value = std::getenv(kDevPathEnv);
  if (!value || !text::valid_utf8(value)) return {};
  return {fs::path(value)};
}

std::optional<std::pair<fs::path, std::string>> latest_installed_runtime() {
  auto root = openclaw_install_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<fs::path, std::string>> best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (!fs::is_directory(path, ec) || !fs::exists(path / "openclaw.mjs", ec)) continue;
    auto time = fs::last_write_time(path, ec);
    if (ec) time = fs::file_time_type{};
    if (!best || time > best_time) {
      best = {path, text::utf8_lossy(path.filename().string())};
      best_time = time;
    }
  }
  return best;
}

// Reads the file in pieces of 1 MiB, so memory use does not grow with the archive. The result is
// lower-case hex.
StepResult<std::string> sha256_of(const fs::path& file) {
  files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(step_error(StepErrc::io, detail::sys_text(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(step_error(StepErrc::io, detail::sys_text(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string out;
  // Two digits for each byte, with a leading zero where needed: 0x0a gives "0a". Without the
  // padding the text would be shorter than 64 digits and match no checksum.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Unpacks into `target` and puts a context text over the unpacker's error. A refused entry gets a
// text of its own, so it can be told from a damaged archive in the logs; the error's kind stays as
// it was.
StepStatus extract_archive(const fs::path& archive, const fs::path& target, std::string_view archive_type) {
  using detail::ArchiveFormat;
  if (archive_type == "tar.gz") {
    auto r = detail::unpack_file(archive, ArchiveFormat::tar_gz, target, {.keep_modes = true});
    if (!r && r.error().kind != StepErrc::refused) return std::unexpected(std::move(r.error()).context("tar.gz unpack"));
    if (!r) return std::unexpected(std::move(r.error()).context("tar.gz unpack: entry leaves the directory"));
    return {};
  }
  if (archive_type == "zip") {
    auto r = detail::unpack_file(archive, ArchiveFormat::zip, target, {.keep_modes = true});
    if (!r && r.error().kind != StepErrc::refused) return std::unexpected(std::move(r.error()).context("zip extract"));
    if (!r) return std::unexpected(std::move(r.error()).context("zip extract: entry leaves the directory"));
    // A zip may carry no Unix modes, so a `node` at the top level is made executable here;
    // otherwise it might not be startable.
    if (std::error_code ec; fs::exists(target / "node", ec)) {
      if (::chmod((target / "node").c_str(), 0755) != 0) return std::unexpected(step_error(StepErrc::io, detail::sys_text(errno)));
    }
    return {};
  }
  // check_manifest turns other types away before a download; this covers callers that come here
  // directly.
  return step_fail(StepErrc::refused, fmt::format("unsupported archive type: {}", archive_type));
}

namespace {

// "bytes 100-199/200": the first byte's offset.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  value = text::trim(value);
  if (!text::starts_with_ascii_ci(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint64_t start = 0;
  for (char c : value.substr(0, dash)) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
    start = start * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return start;
}

// Everything one transfer needs, held by value apart from what the callback itself refers to,
// because the job is moved to a worker thread.
struct DownloadJob {
  cloud_client::Endpoint endpoint;
  std::string url;
  fs::path archive;
  // The manifest's size in bytes; 0 means that it gave none.
  std::uint64_t expected = 0;
  // The most bytes the archive file may reach, resumed part included.
  std::uint64_t cap = 0;
  std::chrono::milliseconds stall{}, limit{};
  InstallProgressFn progress;
};

// Builds the archive request, restricted to https for the first address and for up to five
// redirects. The user's bearer token is not set on it, since the address comes from the manifest.
cloud_client::Call runtime_call(const DownloadJob& job, std::uint64_t existing) {
  auto call = cloud_client::Call::get_url(job.url);
  call.protocols = "https";
  call.redirect_protocols = "https";
  call.max_redirects = 5;
  call.limit = job.limit;
  call.stall = job.stall;
  call.max_body = job.cap;
  // Offsets count from zero: with 100 bytes on disk, "bytes=100-" asks for the 101st byte onwards.
  if (existing > 0) call.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
  return call;
}

// One transfer into the archive file: the reply's head decides whether the bytes resume
// the file or replace it. A handler can only refuse with a text, so the refusal's own
// error is kept here for the caller.
class ArchiveStream {
 public:
  ArchiveStream(const DownloadJob& job, std::uint64_t existing) : job_(job), existing_(existing) {}

  // Runs before the body: it rejects bad statuses, opens the file and sets the counters that
  // body() relies on.
  Status head(const cloud_client::Head& head) {
    // The server has nothing at the asked offset, so the local file cannot be continued. Removing
    // it lets the next attempt begin at zero instead of meeting the same reply again.
    if (head.status == 416) {
      (void)files::remove_file(job_.archive);
      return refuse(step_error(StepErrc::status, "续传偏移越界，已清理本地缓存，请重试下载"));
    }
    if (!head.ok()) return refuse(step_error(StepErrc::status, fmt::format("download → {}", http::status_text(head.status))));
    // Only a 206 answering a resume is appended. A 200 carries the whole archive even when a range
    // was asked for, so restart() empties the file first; appending it would put a second copy
    // behind the old bytes.
    if (auto opened = head.status == 206 && existing_ > 0 ? append(head) : restart(); !opened) return opened;
    // Must come after the file is opened, because restart() sets existing_ to 0.
    downloaded_ = existing_;
    // The manifest's size wins; failing that, the resumed part plus this reply's length, so 100 on
    // disk and 900 to come make 1000. 0 stands for unknown.
    total_ = job_.expected > 0 ? job_.expected : (head.content_length ? existing_ + *head.content_length : 0);
    // The second test catches a reply that announces more than the manifest did, before any of its
    // body is written.
    if (total_ > job_.cap || (head.content_length && existing_ + *head.content_length > job_.cap)) {
      return refuse(step_error(StepErrc::too_large, fmt::format("download larger than {} bytes", job_.cap)));
    }
    return {};
  }

  // The cap is tested before writing, which also covers replies that announce no length.
  Status body(std::string_view piece) {
    if (downloaded_ + piece.size() > job_.cap) {
      return refuse(step_error(StepErrc::too_large, fmt::format("download larger than {} bytes", job_.cap)));
    }
    std::string_view rest = piece;
    while (!rest.empty()) {
      // write() may take fewer bytes than offered or be interrupted by a signal, so the loop goes
      // on until the piece is used up.
      const ssize_t n = ::write(out_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return refuse(io_error(errno, "write chunk"));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    downloaded_ += piece.size();
    // Reports on every 64th piece only, so that the callback is not run for each small read;
    // download_to sends the closing report.
    if (++chunks_ % 64 == 0) emit(job_.progress, "downloading", downloaded_, total_);
    return {};
  }

  const std::optional<StepError>& refused() const { return refused_; }
  Status close() { return out_.close(); }
  std::uint64_t downloaded() const { return downloaded_; }
  std::uint64_t total() const { return total_; }

 private:
  // A partial reply is used only when it starts where the file ends.
  Status append(const cloud_client::Head& head) {
    auto range = head.header("content-range");
    auto start = range ? content_range_start(*range) : std::nullopt;
    // Appending bytes from another offset would leave a gap or an overlap. With 100 bytes on disk,
    // only a range starting at 100 is accepted; otherwise the file is dropped and the next attempt
    // starts afresh.
    if (!start || *start != existing_) {
      (void)files::remove_file(job_.archive);
      return refuse(step_error(StepErrc::bad_reply,
                               fmt::format("download → 206 Partial Content with Content-Range {} for a resume at {}",
                                           range.value_or("(none)"), existing_)));
    }
    // Without O_CREAT, a file that has vanished since its size was taken is an error, not a new
    // file holding only the tail.
    out_.reset(::open(job_.archive.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!out_) return refuse(io_error(errno, "open archive for append"));
    return {};
  }

  Status restart() {
    existing_ = 0;
    out_.reset(::open(job_.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out_) return refuse(io_error(errno, "create archive file"));
    return {};
  }

  // Keeps the full error and returns a plain failure to the transfer; download_to picks the kept
  // one up.
  Status refuse(StepError error) {
    refused_ = std::move(error);
    return fail("refused");
  }

  // A reference: the job must outlive the stream, as it does in download_to.
  const DownloadJob& job_;
  std::uint64_t existing_;
  std::optional<StepError> refused_;
  files::UniqueFd out_;
  std::uint64_t downloaded_ = 0, total_ = 0, chunks_ = 0;
};

// The context tells how far the transfer got: "download GET" before a reply head was seen,
// "download chunk" after it.
StepError transfer_error(const cloud_client::StreamFailure& failure) {
  const auto& e = failure.error;
  const auto kind = e.kind == cloud_client::CloudErrc::too_large ? StepErrc::too_large : StepErrc::network;
  return step_error(kind, cloud_client::describe(e)).context(failure.head_seen ? "download chunk" : "download GET");
}

// Brings the archive file up to its full length, continuing from what is there. After a broken
// transfer the partial file stays, so with 400 of 1000 bytes on disk the next call asks for the
// remaining 600.
StepStatus download_to(const DownloadJob& job) {
  std::uint64_t existing = 0;
  if (struct stat st {}; ::stat(job.archive.c_str(), &st) == 0) existing = static_cast<std::uint64_t>(st.st_size);
  // Length alone decides here; verify_and_unpack judges the content and removes a wrong file. With
  // no size given (expected is 0) the server is always asked.
  if (job.expected > 0 && existing >= job.expected) {
    emit(job.progress, "downloading", existing, job.expected, "命中本地缓存，跳过下载");
    return {};
  }
  emit(job.progress, "downloading", existing, job.expected, existing == 0 ? "开始下载 openclaw runtime" : "续传 openclaw runtime");

  ArchiveStream stream(job, existing);
  cloud_client::StreamHandlers handlers;
  handlers.on_head = [&stream](const cloud_client::Head& head) { return stream.head(head); };
  handlers.on_body = [&stream](std::string_view piece) { return stream.body(piece); };
  auto result = cloud_client::stream(job.endpoint, runtime_call(job, existing), handlers);
  // Looked at before the result, which for a refusal would carry only the text "refused" and lose
  // the kind.
  if (stream.refused()) return std::unexpected(*stream.refused());
  if (!result) return std::unexpected(transfer_error(result.error()));
  // Some file systems report a failed write only on close, so success is not claimed before that.
  if (auto closed = stream.close(); !closed) return std::unexpected(step_error(StepErrc::io, closed.error().message).context("write chunk"));
  emit(job.progress, "downloading", stream.downloaded(), stream.total(), "下载完成");
  return {};
}

std::string dev_setup_message(const std::string& value) {
  return fmt::format(
      "VORLIX_OPENCLAW_DEV_PATH={} 但找不到 upstream/openclaw/openclaw.mjs。\n"
      "请在该源码目录中依次执行:git submodule update --init --recursive(拉取子模块);应用 patches 下的补丁;"
      "安装依赖并构建 skills;最后在 upstream/openclaw 中安装依赖。",
      value);
}

// Asks the core API for this platform's manifest. A failure that carries an HTTP status becomes
// `status`, one without becomes `network`, and an unreadable body keeps the parser's `bad_reply`.
asio::awaitable<StepResult<RemoteManifest>> fetch_manifest(const InstallOptions& options) {
  cloud_client::Call call;
  for (const char* p : {"platform", "openclaw-runtime", kRuntimePlatform, "manifest"}) call.path.emplace_back(p);
  call.query.emplace_back("compat", kRuntimeCompat);
  call.bearer = options.jwt;
  call.limit = options.manifest_limit;
  auto reply = co_await cloud_client::async_send(cloud_client::api_root(options.core), std::move(call));
  if (!reply) {
    const auto& e = reply.error();
    if (e.status != 0) {
      co_return step_fail(StepErrc::status, fmt::format("manifest GET → {}: {}", http::status_text(e.status),
                                                        text::utf8_lossy(e.detail)));
    }
    co_return std::unexpected(step_error(StepErrc::network, cloud_client::describe(e)).context("manifest GET failed"));
  }
  auto manifest = RemoteManifest::parse(reply->body);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()).context("parse manifest"));
  co_return std::move(*manifest);
}

// The manifest's fields that name files or decide trust, checked before any is used.
StepStatus check_manifest(const RemoteManifest& m) {
  // The version comes first because both the install directory and the archive's file name are
  // built from it.
  if (!valid_version(m.version)) return step_fail(StepErrc::refused, fmt::format("manifest version not usable as a directory name: \"{}\"", m.version));
  if (m.archive_type != "tar.gz" && m.archive_type != "zip") {
    return step_fail(StepErrc::refused, fmt::format("unsupported archive type: {}", m.archive_type));
  }
  if (!m.sha256) return step_fail(StepErrc::refused, "manifest has no sha256: the runtime cannot be verified");
  if (!is_sha256_hex(*m.sha256)) return step_fail(StepErrc::refused, fmt::format("manifest sha256 is not 64 hex digits: {}", *m.sha256));
  // Refused here, before any directory is made, and held to again by the protocols set in
  // runtime_call.
  if (!text::starts_with_ascii_ci(m.download_url, "https://")) {
    return step_fail(StepErrc::refused, fmt::format("runtime download must use https: {}", m.download_url));
  }
  return {};
}

// A developer checkout named by the environment, when one is: the runtime it holds, or
// what it still lacks.
std::optional<StepResult<InstalledRuntime>> dev_checkout(const InstallProgressFn& progress) {
  for (const auto& dir : collect_dev_candidates()) {
    if (std::error_code ec; fs::exists(dir / "upstream" / "openclaw" / "openclaw.mjs", ec)) {
      emit(progress, "done", 1, 1, fmt::format("dev 模式:使用 {}(跳过下载)", dir.string()));
      return InstalledRuntime{dir, "dev"};
    }
  }
  // Reached with a path only when the variable is set but its checkout lacks openclaw.mjs. That is
  // an error instead of a quiet download, so a developer does not end up running another runtime;
  // nullopt means that no checkout was named.
  if (auto dev = collect_dev_candidates(); !dev.empty()) {
    return step_fail(StepErrc::dev_checkout, dev_setup_message(dev.front().string()));
  }
  return std::nullopt;
}

// The install root made; true when `version_dir` already holds the runtime of the archive
// `sha`, and a version directory of another archive removed.
StepResult<bool> prepare_install(const fs::path& install_root, const fs::path& version_dir, const std::string& sha) {
  if (int err = detail::make_dirs(install_root); err != 0) return std::unexpected(io_error(err, "create install root"));
  std::error_code ec;
  if (!fs::exists(version_dir, ec)) return false;
  // The stamp is written only after unpacking succeeded, so a directory without one is left from
  // an interrupted or failed attempt. It is removed like one from another archive, and the new
  // files never mix with old ones.
  auto stamp = files::read_all(version_dir / ".sha256");
  if (stamp && text::trim(*stamp) == sha) return true;
  fs::remove_all(version_dir, ec);
  return false;
}

// The archive checked against the manifest's sha256, unpacked into `version_dir` and
// marked as installed.
StepStatus verify_and_unpack(const fs::path& archive, const fs::path& version_dir, const RemoteManifest& m,
                             const InstallProgressFn& progress) {
  emit(progress, "verifying", 0, 1, "校验 sha256");
  auto actual = sha256_of(archive);
  if (!actual) return std::unexpected(std::move(actual.error()));
  // The file has to go: at full length, download_to would take it as complete on the next attempt
  // and fail here again.
  if (*actual != *m.sha256) {
    (void)files::remove_file(archive);
    return step_fail(StepErrc::mismatch, fmt::format("sha mismatch: expected {} got {}", *m.sha256, *actual));
  }
  emit(progress, "extracting", 0, 1, "解压");
  if (int err = detail::make_dirs(version_dir); err != 0) return std::unexpected(io_error(err, "create install dir"));
  // On failure the directory stays without a stamp, so prepare_install clears it next time, while
  // the archive is kept and need not be fetched again.
  if (auto unpacked = extract_archive(archive, version_dir, m.archive_type); !unpacked) return unpacked;
  (void)files::write_in_place(version_dir / ".sha256", *m.sha256, 0644);
  (void)files::remove_file(archive);
  emit(progress, "done", 1, 1);
  return {};
}

}  // namespace

// Two installs of one version would write the same archive and directory, so they must not
// overlap; attach_or_spawn runs this while holding the SpawnLock.
asio::awaitable<StepResult<InstalledRuntime>> ensure_installed_impl(runtime::RunTime rt, InstallOptions options) {
  const auto& progress = options.progress;
  // 1. A developer checkout.
  if (auto dev = dev_checkout(progress)) co_return std::move(*dev);

  // 2-4. The manifest, or the newest runtime on disk when it cannot be had.
  emit(progress, "manifest", 0, 0, "拉取 openclaw runtime manifest");
  auto manifest = co_await fetch_manifest(options);
  // Any failure to get a manifest falls back to the disk, be it no reply, a bad status or an
  // unreadable body. The original error is returned only when no runtime is found there. A
  // manifest that was read but fails check_manifest does not fall back.
  if (!manifest) {
    auto find_latest = [] { return latest_installed_runtime(); };
    auto latest = co_await runtime::on_blocking(rt.blocking, std::move(find_latest));
    if (latest) {
      emit(progress, "done", 1, 1, fmt::format("manifest 不可达,回退已安装版本 {}(自愈)", latest->second));
      co_return InstalledRuntime{latest->first, latest->second};
    }
    co_return std::unexpected(std::move(manifest.error()));
  }
  if (auto checked = check_manifest(*manifest); !checked) co_return std::unexpected(std::move(checked.error()));
  // A declared size over the limit stops here before the disk is touched; without one,
  // ArchiveStream enforces the same limit during the transfer.
  if (manifest->size_bytes && *manifest->size_bytes > options.max_archive_bytes) {
    co_return step_fail(StepErrc::too_large, fmt::format("runtime archive of {} bytes is over the limit of {} bytes",
                                                         *manifest->size_bytes, options.max_archive_bytes));
  }

  auto root = openclaw_install_root();
  if (!root) co_return step_fail(StepErrc::io, root.error().detail);
  const RemoteManifest m = std::move(*manifest);
  const fs::path install_root = *root;
  const fs::path v = install_root / m.version;
  // The name is the same on each attempt, which is what makes resuming possible: version 1.2.3
  // gives openclaw-1.2.3-tmp.tar.gz.
  const fs::path a = install_root / fmt::format("openclaw-{}-tmp.{}", m.version, m.archive_type);

  // 5-6. The install root, and a runtime already installed from this very archive.
  auto prepare = [install_root, v, sha = *m.sha256] { return prepare_install(install_root, v, sha); };
  auto cached = co_await runtime::on_blocking(rt.blocking, std::move(prepare));
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) {
    emit(progress, "done", 1, 1, "已命中本地缓存");
    co_return InstalledRuntime{v, m.version};
  }

  // 7. The archive, resumed from what an earlier attempt left.
  DownloadJob job{options.core, m.download_url, a, m.size_bytes.value_or(0), options.max_archive_bytes,
                  options.download_stall, options.download_limit, progress};
  // Up to the download's limit (half an hour): on the long-wait pool, never holding a
  // thread of the short one.
  auto download = [job = std::move(job)] { return download_to(job); };
  auto fetched = co_await runtime::on_blocking(rt.waits, std::move(download));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  // 8-10. Verify, unpack, mark as installed.
  auto finish = [a, v, m, progress] { return verify_and_unpack(a, v, m, progress); };
  // Runs only after the download returned, when the archive has been closed and can be read from
  // the start.
  auto finished = co_await runtime::on_blocking(rt.blocking, std::move(finish));
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  co_return InstalledRuntime{v, m.version};
}

}  // namespace vorlix::agent_runtime
