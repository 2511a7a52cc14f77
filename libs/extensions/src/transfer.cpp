/*
 * Moves a profile's extension data to and from the cloud in two forms. The CAS form sends each
 * blob under its digest and then a manifest that refers to them; the monolithic form sends one
 * blob. Both go through files on disk, and the file and network work is handed to a blocking
 * executor while the coroutines wait. Uploads build, send, then clean up; restores check the
 * reply's status and size as it streams in, and only then pass the files on for unpacking. Jobs
 * own copies of their inputs, since they may outlive a cancelled coroutine.
 */
#include "vorlix/extensions/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "clock.h"
#include "vorlix/extensions/scratch.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"


namespace vorlix::extensions {
namespace {

namespace asio = boost::asio;
constexpr std::array<std::string_view, 5> kParamFields = {"profileId", "userId", "apiBase", "apiToken",
                                                          "optoutExtIds"};

// Replies that are only acknowledgements: a huge one is not taken in.
constexpr std::size_t kMaxAckBytes = 1 << 20;

cloud_client::Endpoint cloud_of(const TransferSettings& settings, const ArchiveParams& params) {
  return cloud_client::Endpoint(params.api_base, settings.cloud);
}

// Every request starts as a GET for the given path segments and then has its method replaced, so
// one helper serves both directions and no request goes out without the bearer token.
cloud_client::Call call(std::string method, std::initializer_list<std::string_view> path, const std::string& token) {
  cloud_client::Call c = cloud_client::Call::get(path);
  c.method = std::move(method);
  return std::move(c).with_bearer(token);
}

// "<what>: <transport text>", or "<what> HTTP <status>" with the reply's body when asked.
std::string failure(std::string_view what, const cloud_client::CloudError& e, bool with_body = false) {
  // Status 0 means that no HTTP reply arrived, so the transport's own text is the only thing to
  // report.
  if (e.status == 0) return fmt::format("{}: {}", what, e.detail);
  if (with_body) return fmt::format("{} HTTP {}: {}", what, cloud_client::status_text(e.status), e.detail);
  return fmt::format("{} HTTP {}", what, cloud_client::status_text(e.status));
}

Result<std::filesystem::path> profile_dir_of(const TransferEnv& env, const std::string& profile_id) {
  // The environment carries the lookup's result, error included, so a missing data directory
  // surfaces here. Callers may dereference `app_data_dir` once this has succeeded.
  if (!env.app_data_dir) return fail("app_data_dir 失败: " + env.app_data_dir.error().message);
  return profile_data_dir(*env.app_data_dir, profile_id);
}

std::filesystem::path temp_blob_path(const std::filesystem::path& profile_dir) {
  // The file sits beside the profile directory, not in it, so it is not part of what gets archived
  // or replaced. For a profile directory "p1" at time 1234 the name is
  // ".p1-ext-archive-1234.blob".
  return profile_dir.parent_path() / fmt::format(".{}-ext-archive-{}.blob", profile_dir.filename().string(),
                                                 detail::unix_millis());
}

}  // namespace

// Reads the four strings in the order listed and returns the first error met. `struct_name` also
// selects the shape: opt-out ids are read only for "ArchiveCasParams", and for any other name the
// list stays empty. An absent list is the same as an empty one.
Result<ArchiveParams> ArchiveParams::from_json(const json::Json& value, std::string_view struct_name) {
  auto f = json::Fields::of(value, {struct_name, kParamFields, true, 4});
  if (!f) return std::unexpected(f.error());
  ArchiveParams p;
  for (auto [key, into] : {std::pair{"profileId", &p.profile_id}, std::pair{"userId", &p.user_id},
                           std::pair{"apiBase", &p.api_base}, std::pair{"apiToken", &p.api_token}}) {
    auto v = f->string(key);
    if (!v) return std::unexpected(v.error());
    *into = std::move(*v);
  }
  if (struct_name == "ArchiveCasParams") {
    auto ids = f->opt_strings("optoutExtIds");
    if (!ids) return std::unexpected(ids.error());
    p.optout_ext_ids = ids->value_or(std::vector<std::string>{});
  }
  return p;
}

namespace {

// Drops the entries of opted-out extensions first, then the blobs that no remaining entry refers
// to. The order matters, because files with equal content share one blob, which must stay while
// any of them is kept. The template serves both blob maps, as only their keys, the digests, are
// looked at.
template <class Blobs>
void filter_optout(Manifest& manifest, Blobs& blobs, const std::vector<std::string>& ids) {
  std::erase_if(manifest.entries, [&](const ManifestEntry& e) {
    for (const auto& id : ids) {
      // The closing slash keeps id "abc" from matching the directory of "abcd"; the "_0" after the
      // id does the same for IndexedDB names such as "chrome-extension_abc_0.indexeddb.leveldb".
      if (e.rel_path.starts_with(fmt::format("Default/Local Extension Settings/{}/", id)) ||
          e.rel_path.starts_with(fmt::format("Default/IndexedDB/chrome-extension_{}_0", id))) {
        return true;
      }
    }
    return false;
  });
  std::erase_if(blobs, [&](const auto& blob) {
    return std::none_of(manifest.entries.begin(), manifest.entries.end(),
                        [&](const ManifestEntry& e) { return e.sha256 == blob.first; });
  });
}

// Common end of both PUT variants: the caller has set the body, and this adds the headers, sends
// it and reads the acknowledgement. A reply that is not JSON counts as a failure even if the HTTP
// status was good.
Result<BlobPut> send_blob(const cloud_client::Endpoint& cloud, cloud_client::Call c) {
  c.with_header("Content-Type", "application/octet-stream").with_max_body(kMaxAckBytes);
  auto reply = cloud_client::send(cloud, c);
  if (!reply) return fail(failure("blob PUT", reply.error()));
  auto doc = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!doc) return fail("parse: " + doc.error().message);
  BlobPut put;
  put.dedup_hit = json::true_member(*doc, "dedupHit");
  // Without a usable "sizeBytes" the field keeps its default; the upload is not failed for it.
  if (auto size = json::u64_member(*doc, "sizeBytes")) put.size_bytes = *size;
  return put;
}

}  // namespace

void filter_optout_entries(Manifest& manifest, std::map<std::string, std::string>& blobs,
                           const std::vector<std::string>& ids) {
  filter_optout(manifest, blobs, ids);
}

void filter_optout_entries(Manifest& manifest, std::map<std::string, std::filesystem::path>& blobs,
                           const std::vector<std::string>& ids) {
  filter_optout(manifest, blobs, ids);
}

Result<BlobPut> put_blob(const cloud_client::Endpoint& cloud, const std::string& token, const std::string& sha256,
                         const std::string& blob) {
  auto c = call("PUT", {"storage", "blobs", sha256}, token);
  c.body = blob;
  return send_blob(cloud, std::move(c));
}

// Only the path is handed over, so the file has to stay in place until this returns.
Result<BlobPut> put_blob_file(const cloud_client::Endpoint& cloud, const std::string& token,
                              const std::string& sha256, const std::filesystem::path& blob) {
  auto c = call("PUT", {"storage", "blobs", sha256}, token);
  c.body_file = blob.string();
  return send_blob(cloud, std::move(c));
}

namespace {

// Blob names are the archive's own SHA-256 digests; anything else never reaches a path.
bool is_digest(std::string_view name) {
  // Upper-case hex is refused too, so a digest has just one accepted spelling.
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The archive's blobs, each encrypted into a file of a private scratch directory, and
// its manifest.
struct Built {
  // Owns the directory that the paths in `files` point into; those paths are good only while some
  // copy of this pointer lives.
  std::shared_ptr<ScratchDir> scratch;
  CasArchiveFiles files;
};

asio::awaitable<Result<Built>> build_archive(asio::any_io_executor blocking, const CasUpload& upload) {
  // The job takes its own copy of `upload`, as it may still be running after the awaiting
  // coroutine is gone. If archiving fails, the local scratch pointer is the last one, and its
  // destruction removes the blobs written so far.
  auto build = [upload]() -> Result<Built> {
    auto scratch = ScratchDir::create(upload.scratch_parent);
    if (!scratch) return std::unexpected(scratch.error());
    auto files = archive_cas_to_dir(upload.profile_dir, upload.user_id, upload.profile_id, (*scratch)->path(),
                                    upload.archive_salt);
    if (!files) return std::unexpected(files.error());
    return Built{std::move(*scratch), std::move(*files)};
  };
  co_return co_await runtime::on_blocking(blocking, std::move(build));
}

// Every blob sent, on up to four lanes, in ascending order of digest. Every upload holds
// the scratch directory: cancelling this task waits for nothing, and the blob files go
// only once the last upload has let go of them.
asio::awaitable<std::vector<Result<BlobPut>>> send_blobs(
    asio::any_io_executor blocking, const cloud_client::Endpoint& cloud, const CasUpload& upload,
    std::shared_ptr<ScratchDir> scratch, std::shared_ptr<const std::map<std::string, std::filesystem::path>> blobs) {
  // `next` and `finished` are shared by all lanes without a lock. That holds only while the lanes
  // take turns on the coroutine's executor and never run at the same time; just the sends
  // themselves run elsewhere.
  auto next = blobs->begin();
  std::vector<Result<BlobPut>> finished;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next != blobs->end()) {
      // The item is claimed before the first co_await, so no other lane can pick it up while this
      // one is suspended.
      const auto item = next++;
      if (!is_digest(item->first)) {
        // A bad name is recorded like a refused blob and the lane goes on; counted_blobs decides
        // later whether it matters.
        finished.push_back(fail("blob PUT: invalid blob name"));
        continue;
      }
      // Everything is captured by value, the scratch pointer included, because a running send is
      // not stopped by cancelling the coroutine and still needs its file.
      auto send = [cloud, token = upload.token, scratch, name = item->first, file = item->second]() {
        return put_blob_file(cloud, token, name, file);
      };
      finished.push_back(co_await runtime::on_blocking(blocking, std::move(send)));
    }
  };
  using namespace asio::experimental::awaitable_operators;
  // Never more lanes than blobs, and at least one: a setting of 8 with 3 blobs gives 3 lanes,
  // while 0 lanes or no blobs give 1, which ends at once if there is nothing to send. The branches
  // below spell out each count because the && operator joins a fixed number of awaitables.
  const auto lanes = std::clamp<std::size_t>(std::min(upload.lanes, blobs->size()), 1, 4);
  if (lanes == 4) {
    co_await (worker() && worker() && worker() && worker());
  } else if (lanes == 3) {
    co_await (worker() && worker() && worker());
  } else if (lanes == 2) {
    co_await (worker() && worker());
  } else {
    co_await worker();
  }
  co_return finished;
}

// The sent blobs counted; a refused one fails the upload when the upload says so.
Result<CasUploaded> counted_blobs(const std::vector<Result<BlobPut>>& finished, BlobFailure on_blob_failure) {
  CasUploaded out;
  for (const auto& r : finished) {
    if (!r) {
      if (on_blob_failure == BlobFailure::fails_the_upload) return std::unexpected(r.error());
      continue;
    }
    if (r->dedup_hit) {
      ++out.dedup_hits;
    } else {
      out.uploaded_bytes += r->size_bytes;
    }
  }
  return out;
}

}  // namespace

// The manifest goes last, so that it is not published before its blobs have been tried. Under
// `fails_the_upload` one refused blob means that no manifest is sent; otherwise the manifest goes
// out regardless, and the refused blobs are merely left out of the counts.
asio::awaitable<Result<CasUploaded>> upload_cas_archive(asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                                       CasUpload upload) {
  // Each blob is encrypted into a file of a private scratch directory and sent from
  // there: the archive is never held in memory, whatever the profile's size.
  auto built = co_await build_archive(blocking, upload);
  if (!built) co_return std::unexpected(built.error());
  auto scratch = std::move(built->scratch);
  auto& payload = built->files;
  // Filtering has to come before the sends and before the manifest is serialised, so that
  // opted-out data appears in neither.
  if (!upload.optout_ext_ids.empty()) filter_optout_entries(payload.manifest, payload.blobs, upload.optout_ext_ids);

  // The map is frozen and shared here, as the lanes walk it by iterator and its size is needed
  // again for the result.
  const auto blobs = std::make_shared<const std::map<std::string, std::filesystem::path>>(std::move(payload.blobs));
  auto finished = co_await send_blobs(blocking, cloud, upload, scratch, blobs);
  // The blobs are all sent (or refused): their files go now, off the run-time thread.
  auto remove_scratch = [s = std::move(scratch)]() mutable { s.reset(); };
  co_await runtime::on_blocking(blocking, std::move(remove_scratch));
  // Judged only now, after the scratch directory has been given up, so a failed upload cleans up
  // in the same way as a good one.
  auto out = counted_blobs(finished, upload.on_blob_failure);
  if (!out) co_return std::unexpected(out.error());

  auto put_manifest = [cloud, upload, body = json::dump_compact(payload.manifest.to_json())] {
    auto c = call("PUT", {"browser-profiles", upload.profile_id, "extension-manifest"}, upload.token);
    c.with_json_text(body).with_max_body(kMaxAckBytes);
    return cloud_client::send(cloud, c);
  };
  auto sent = co_await runtime::on_blocking(blocking, std::move(put_manifest));
  if (!sent) co_return fail(failure("manifest PUT", sent.error(), true));
  // Both counts are taken after the opt-out filter. `plain_total` was set while building the
  // archive and is not adjusted by it.
  out->entry_count = payload.manifest.entries.size();
  out->blob_count = blobs->size();
  out->plain_total = payload.plain_total;
  co_return std::move(*out);
}

asio::awaitable<Result<json::Json>> archive_profile_extensions_cas(runtime::RunTime rt, TransferEnv env,
                                                                   ArchiveParams params) {
  co_await runtime::sleep_for(env.settings.start_delay);
  auto dir = profile_dir_of(env, params.profile_id);
  if (!dir) co_return std::unexpected(dir.error());
  CasUpload upload{.token = params.api_token,
                   .profile_id = params.profile_id,
                   .user_id = params.user_id,
                   .profile_dir = *dir,
                   .scratch_parent = scratch_parent(*env.app_data_dir),
                   .archive_salt = env.settings.archive_salt,
                   .optout_ext_ids = params.optout_ext_ids,
                   .lanes = env.settings.upload_concurrency,
                   .on_blob_failure = BlobFailure::fails_the_upload};
  auto uploaded = co_await upload_cas_archive(rt.blocking, cloud_of(env.settings, params), std::move(upload));
  if (!uploaded) co_return std::unexpected(uploaded.error());
  json::Json out = json::Json::object();
  out["entryCount"] = uploaded->entry_count;
  out["blobCount"] = uploaded->blob_count;
  out["uploadedBytes"] = uploaded->uploaded_bytes;
  out["dedupHits"] = uploaded->dedup_hits;
  out["plainTotalBytes"] = uploaded->plain_total;
  co_return out;
}

// Yields 0 when the cloud has nothing to restore: a 404, an empty body or the JSON text "null".
// Otherwise the value is whatever restore_cas_apply reports. The profile directory is not resolved
// until the manifest has parsed and named the right profile.
asio::awaitable<Result<std::uint64_t>> restore_profile_extensions_cas(runtime::RunTime rt, TransferEnv env,
                                                                      ArchiveParams params) {
  const auto cloud = cloud_of(env.settings, params);
  auto get_manifest = [cloud, params, max = env.settings.max_manifest_bytes] {
    auto c = call("GET", {"browser-profiles", params.profile_id, "extension-manifest"}, params.api_token);
    c.max_body = static_cast<std::size_t>(max);
    return cloud_client::send(cloud, c);
  };
  auto reply = co_await runtime::on_blocking(rt.blocking, std::move(get_manifest));
  if (!reply) {
    const auto& e = reply.error();
    // Tested ahead of the status, so an oversized manifest is reported as a read error and not as
    // an HTTP one.
    if (e.kind == cloud_client::CloudErrc::too_large) co_return fail("read: " + e.detail);
    if (e.status == 404) co_return 0;
    co_return fail(failure("manifest GET", e));
  }
  if (reply->body.empty() || reply->body == "null") co_return 0;
  auto doc = json::parse(reply->body);
  if (!doc) co_return fail("manifest parse: " + doc.error().message);
  auto manifest = Manifest::from_json(*doc);
  if (!manifest) co_return fail("manifest parse: " + manifest.error().message);
  // The manifest decides nothing about where it is restored: only the profile asked for.
  if (manifest->profile_id != params.profile_id) {
    co_return fail(fmt::format("manifest profileId 与请求不符: {}", manifest->profile_id));
  }
  auto dir = profile_dir_of(env, params.profile_id);
  if (!dir) co_return std::unexpected(dir.error());

  // The whole restore runs as one blocking job, with the blob fetches inside it. `fetch` can
  // therefore capture by reference: restore_cas_apply uses it before the job's locals go away.
  auto restore = [settings = env.settings, cloud, params, manifest = std::move(*manifest), dir = *dir] {
    // Each blob streams into a file of the restore's staging directory and is decrypted
    // from there; more than the manifest announced is never taken in.
    auto fetch = [&](const ManifestEntry& entry, const std::filesystem::path& into) -> Status {
      // The size comes from the manifest, which is remote data, so it is held against the local
      // limit before any request is made.
      if (entry.size_bytes > settings.max_blob_bytes) {
        return fail(fmt::format("blob {} 超过大小上限 {} 字节", entry.sha256, settings.max_blob_bytes));
      }
      const auto too_large = fmt::format("blob {} 大小不一致：manifest={} actual>{}", entry.sha256, entry.size_bytes,
                                         entry.size_bytes);
      files::UniqueFd fd;
      // Kept outside the handler so that the code after the stream can tell an HTTP refusal from
      // the other ways the handlers can stop it.
      std::optional<int> status;
      std::uint64_t received = 0;
      cloud_client::StreamHandlers handlers;
      handlers.on_head = [&](const cloud_client::Head& head) -> Status {
        status = head.status;
        if (!head.ok()) return fail("status");
        // An announced size above the manifest's is refused before a file exists. With 1000 in the
        // manifest, a Content-Length of 1001 stops here.
        if (head.content_length && *head.content_length > entry.size_bytes) return fail(too_large);
        fd = files::UniqueFd(::open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail("read: " + os_error_text(errno));
        return {};
      };
      handlers.on_body = [&](std::string_view piece) -> Status {
        // Counted before writing, so the piece that crosses the limit never reaches the disk. This
        // covers replies without a Content-Length.
        received += piece.size();
        if (received > entry.size_bytes) return fail(too_large);
        while (!piece.empty()) {
          const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail("read: " + os_error_text(errno));
          piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
      };
      auto c = call("GET", {"storage", "blobs", entry.sha256}, params.api_token);
      c.max_body = static_cast<std::size_t>(entry.size_bytes);
      auto got = cloud_client::stream(cloud, c, handlers);
      // Comes before the look at `got`, because on_head turns a bad status into the placeholder
      // error "status", which would otherwise be what the user sees.
      if (status && (*status < 200 || *status > 299)) {
        return fail("blob GET HTTP " + cloud_client::status_text(*status));
      }
      if (!got) {
        // An error raised by one of the handlers is passed on unchanged; only transport errors get
        // a prefix, which depends on whether the reply had begun.
        if (got.error().refused) return std::unexpected(*got.error().refused);
        if (got.error().head_seen) return fail("read: " + got.error().error.detail);
        return fail("blob GET: " + got.error().error.detail);
      }
      // The stream ended well but on_head never opened a file, so there is nothing to decrypt.
      if (!fd) return fail("read: empty reply");
      return fd.close();
    };
    return restore_cas_apply(dir, params.user_id, manifest, BlobFileFetch(fetch), settings.archive_salt,
                             settings.restore_limits);
  };
  co_return co_await runtime::on_blocking(rt.blocking, std::move(restore));
}

asio::awaitable<Result<json::Json>> archive_profile_extensions_monolithic(runtime::RunTime rt, TransferEnv env,
                                                                          ArchiveParams params) {
  co_await runtime::sleep_for(env.settings.start_delay);
  auto dir = profile_dir_of(env, params.profile_id);
  if (!dir) co_return std::unexpected(dir.error());
  // Built into a file and sent from it: the archive is never held in memory whole.
  auto work = [settings = env.settings, params, dir = *dir]() -> Result<json::Json> {
    // The temporary file lives only within this job: it is unlinked after a failed build and, once
    // the send has returned, before its result is looked at.
    const auto temp = temp_blob_path(dir);
    auto built = archive_monolithic_to_file(dir, params.user_id, params.profile_id, temp, settings.archive_salt);
    if (!built) {
      ::unlink(temp.c_str());
      return std::unexpected(built.error());
    }
    auto c = call("PUT", {"browser-profiles", params.profile_id, "extension-archive"}, params.api_token);
    c.with_header("Content-Type", "application/octet-stream")
        .with_header("X-Ext-Count", std::to_string(built->ext_count))
        .with_max_body(kMaxAckBytes);
    c.body_file = temp.string();
    auto sent = cloud_client::send(cloud_of(settings, params), c);
    ::unlink(temp.c_str());
    if (!sent && sent.error().status == 0) return fail("上传失败: " + sent.error().detail);
    if (!sent) {
      return fail(fmt::format("上传 HTTP {}: {}", cloud_client::status_text(sent.error().status), sent.error().detail));
    }
    json::Json out = json::Json::object();
    // These figures come from the local build, not from the server's reply, which is used only to
    // learn whether the upload succeeded.
    out["uploadedBytes"] = built->size;
    out["plainSize"] = built->plain_size;
    out["extCount"] = built->ext_count;
    out["sha256"] = built->sha256;
    return out;
  };
  co_return co_await runtime::on_blocking(rt.blocking, std::move(work));
}

// False means the cloud holds no archive for this profile (404), which is not an error; true means
// one was restored.
asio::awaitable<Result<bool>> restore_profile_extensions_monolithic(runtime::RunTime rt, TransferEnv env,
                                                                    ArchiveParams params) {
  auto dir = profile_dir_of(env, params.profile_id);
  // `dir` is captured with its possible error still inside. It is examined only after a good
  // status, so a 404 gives false even when the directory cannot be resolved.
  auto work = [settings = env.settings, params, dir]() -> Result<bool> {
    // Streamed to a file beside the profile, then unpacked from it.
    std::optional<std::filesystem::path> temp;
    files::UniqueFd fd;
    std::optional<Error> write_error;
    std::optional<int> status;
    std::uint64_t received = 0;
    cloud_client::StreamHandlers handlers;
    handlers.on_head = [&](const cloud_client::Head& head) -> Status {
      status = head.status;
      if (!head.ok()) return fail("status");
      if (head.content_length && *head.content_length > settings.max_blob_bytes) {
        return fail(fmt::format("读 body: 归档大小 {} 字节超过上限 {} 字节", *head.content_length, settings.max_blob_bytes));
      }
      if (!dir) return std::unexpected(dir.error());
      std::error_code ec;
      std::filesystem::create_directories(dir->parent_path(), ec);
      // Set before the open, so that cleanup also covers an open that fails. While it is unset,
      // cleanup does nothing.
      temp = temp_blob_path(*dir);
      fd = files::UniqueFd(::open(temp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd) return fail("读 body: " + os_error_text(errno));
      return {};
    };
    handlers.on_body = [&](std::string_view piece) -> Status {
      received += piece.size();
      if (received > settings.max_blob_bytes) return fail(fmt::format("读 body: 归档超过上限 {} 字节", settings.max_blob_bytes));
      while (!piece.empty()) {
        const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("读 body: " + os_error_text(errno));
        piece.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    };
    auto c = call("GET", {"browser-profiles", params.profile_id, "extension-archive", "blob"}, params.api_token);
    c.max_body = static_cast<std::size_t>(settings.max_blob_bytes);
    auto got = cloud_client::stream(cloud_of(settings, params), c, handlers);
    // Lets go of the descriptor before the file is unlinked or read back by its path.
    fd = files::UniqueFd();
    auto cleanup = [&] {
      if (temp) ::unlink(temp->c_str());
    };
    // The status is judged before `got`, as the head handler refuses a 404 like any other bad
    // status and `got` then holds only its placeholder error.
    if (status && *status == 404) {
      cleanup();
      return false;
    }
    if (status && (*status < 200 || *status > 299)) {
      cleanup();
      return fail("下载 HTTP " + cloud_client::status_text(*status));
    }
    if (!got) {
      cleanup();
      const auto& refused = got.error().refused;
      if (refused) return std::unexpected(*refused);
      if (got.error().head_seen) return fail("读 body: " + got.error().error.detail);
      return fail("下载失败: " + got.error().error.detail);
    }
    if (!dir) return std::unexpected(dir.error());
    if (!temp) return fail("读 body: empty reply");
    auto restored = restore_monolithic_from_file(*dir, params.user_id, params.profile_id, *temp, settings.archive_salt,
                                                 settings.restore_limits);
    // Runs before the result is checked, so the downloaded file goes whether or not unpacking
    // worked.
    cleanup();
    if (!restored) return std::unexpected(restored.error());
    return true;
  };
  co_return co_await runtime::on_blocking(rt.blocking, std::move(work));
}

}  // namespace vorlix::extensions
