/*
 * Uploads a profile's extensions to the cloud, either as one archive in a single PUT or through
 * the CAS upload of the extensions library. run_extension_archive is the way in: it checks that
 * the profile directory exists and that the profile id can stand in a path, then picks the upload
 * by the configured strategy. Disk work and the single PUT run on the blocking executor, so the
 * awaiting coroutine's thread is not held up. Failures come back as a Status, and neither path
 * tries again here.
 */
#include "vorlix/launch/extension_upload.h"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "vorlix/extensions/archive.h"
#include "vorlix/extensions/scratch.h"
#include "vorlix/extensions/transfer.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/json/json.h"
#include "vorlix/paths/paths.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;

// The profile id goes into the path as one segment, whatever it holds; a segment that
// would read as "." or ".." (or none) is no profile's.
bool usable_segment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// PUT {base}/browser-profiles/{profile}/{leaf}, through the system's proxy settings.
cloud_client::Call put(const ExtensionUploadSettings& settings, std::string_view profile_id, std::string_view leaf,
                       const std::string& token, std::string content_type, std::string body) {
  auto c = cloud_client::Call::get({"browser-profiles", profile_id, leaf})
               .with_bearer(token)
               .with_header("Content-Type", std::move(content_type))
               .with_limit(settings.timeout)
               .with_max_body(1 << 20);  // the reply is not read; a huge one is not taken in
  // The call is built as a GET above and becomes a PUT only here, so the method must be set before
  // the call is sent.
  c.method = "PUT";
  c.body = std::move(body);
  c.proxy = cloud_client::ProxyRule::system;
  return c;
}

// "<what>: <transport text>" or "<what> HTTP <status>".
std::string failure(std::string_view what, const cloud_client::CloudError& e) {
  // A status of 0 stands for a failure without an HTTP reply, where only the transport's own text
  // can tell what happened.
  if (e.status != 0) return std::string(what) + " HTTP " + cloud_client::status_text(e.status);
  return std::string(what) + ": " + e.detail;
}

// A fresh private scratch directory for one upload's encrypted files.
Result<std::shared_ptr<extensions::ScratchDir>> scratch_dir() {
  auto data = paths::app_data_dir();
  if (!data) return std::unexpected(data.error());
  return extensions::ScratchDir::create(extensions::scratch_parent(*data));
}

asio::awaitable<Status> upload_monolithic(asio::any_io_executor blocking, cloud_client::Endpoint cloud, std::string token,
                                          std::string profile_id, std::filesystem::path dir,
                                          ExtensionSyncConfig config, ExtensionUploadSettings settings) {
  // Everything is captured by copy, since the work runs on another executor and must not depend on
  // this coroutine's parameters.
  auto work = [=]() -> Status {
    // Held until the lambda returns, so the directory's owner outlives the send that reads the
    // archive from it.
    auto scratch = scratch_dir();
    if (!scratch) return std::unexpected(scratch.error());
    const auto file = (*scratch)->path() / "extension-archive";
    auto archive =
        extensions::archive_monolithic_to_file(dir, config.user_id, profile_id, file, settings.archive_salt);
    if (!archive) return std::unexpected(archive.error());
    auto r = put(settings, profile_id, "extension-archive", token, "application/octet-stream", {});
    // The empty body from put() is taken away and the archive is named by its path instead, so
    // this code does not load the whole file into memory.
    r.body.reset();
    r.body_file = file.string();
    // The count is known only once the archive has been written, which is why this header is not
    // set along with the others.
    r.with_header("X-Ext-Count", std::to_string(archive->ext_count));
    auto sent = cloud_client::send(cloud, r);
    if (!sent) return fail(failure("monolithic PUT", sent.error()));
    return {};
  };
  co_return co_await runtime::on_blocking(blocking, std::move(work));
}

asio::awaitable<Status> upload_cas(asio::any_io_executor blocking, cloud_client::Endpoint cloud, std::string token,
                                   std::string profile_id, std::filesystem::path dir, ExtensionSyncConfig config,
                                   ExtensionUploadSettings settings) {
  auto data = co_await runtime::on_blocking(blocking, [] { return paths::app_data_dir(); });
  if (!data) co_return std::unexpected(data.error());
  // Through the system's proxy settings, each request within the upload limit.
  const cloud_client::Endpoint upload_cloud(
      cloud.base(), cloud_client::EndpointOptions{.ca_file = cloud.ca_file(),
                                                  .proxy = cloud_client::ProxyRule::system,
                                                  .default_limit = settings.timeout});
  extensions::CasUpload upload{.token = std::move(token),
                               .profile_id = std::move(profile_id),
                               .user_id = config.user_id,
                               .profile_dir = std::move(dir),
                               .scratch_parent = extensions::scratch_parent(*data),
                               .archive_salt = settings.archive_salt,
                               .optout_ext_ids = config.optout_ext_ids,
                               .lanes = settings.max_blob_uploads,
                               .on_blob_failure = extensions::BlobFailure::left_for_next_time};
  auto uploaded = co_await extensions::upload_cas_archive(blocking, upload_cloud, std::move(upload));
  if (!uploaded) co_return std::unexpected(uploaded.error());
  // What the upload reports on success is dropped; the caller learns only that it succeeded.
  co_return Status{};
}

}  // namespace

// Only the archive salt comes from the environment; the other settings keep their defaults.
ExtensionUploadSettings ExtensionUploadSettings::from_environment() {
  ExtensionUploadSettings settings;
  settings.archive_salt = extensions::archive_salt_from_environment();
  return settings;
}

// The strategy is copied unchecked; run_extension_archive decides what an unknown one means.
ExtensionSyncConfig ExtensionSyncConfig::from_param(const ExtensionSyncParam& param) {
  return ExtensionSyncConfig{param.strategy, param.user_id, param.optout_ext_ids};
}

asio::awaitable<Status> run_extension_archive(asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                              std::string api_token, std::string profile_id,
                                              std::filesystem::path user_data_dir, ExtensionSyncConfig config,
                                              ExtensionUploadSettings settings) {
  auto present = [dir = user_data_dir] {
    std::error_code ec;
    // With the error code overload a failed lookup does not throw but gives false, so a directory
    // that cannot be examined is treated as absent.
    return std::filesystem::exists(dir, ec);
  };
  // No directory means nothing to upload, which is a success. This comes before the id check, so a
  // missing directory with a bad id succeeds as well.
  if (!co_await runtime::on_blocking(blocking, std::move(present))) co_return Status{};
  if (!usable_segment(profile_id)) co_return fail("invalid profileId: " + profile_id);
  // The match is exact: "monolithic" takes the single archive, while any other text, an empty one
  // or "Monolithic" included, goes to the CAS upload below.
  if (config.strategy == "monolithic") {
    co_return co_await upload_monolithic(blocking, std::move(cloud), std::move(api_token), std::move(profile_id),
                                         std::move(user_data_dir), std::move(config), std::move(settings));
  }
  co_return co_await upload_cas(blocking, std::move(cloud), std::move(api_token), std::move(profile_id),
                                std::move(user_data_dir), std::move(config), std::move(settings));
}

}  // namespace vorlix::launch
