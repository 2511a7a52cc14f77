#include "vorlix/launch/extension_upload.h"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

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


// Blob names are the archive's own SHA-256 digests; anything else never reaches a path.
bool is_digest(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// PUT {base}/browser-profiles/{profile}/{leaf}, through the system's proxy settings.
cloud_client::Call put(const ExtensionUploadSettings& settings, std::string_view profile_id, std::string_view leaf,
                       const std::string& token, std::string content_type, std::string body) {
  auto c = cloud_client::Call::get({"browser-profiles", profile_id, leaf})
               .with_bearer(token)
               .with_header("Content-Type", std::move(content_type))
               .with_limit(settings.timeout)
               .with_max_body(1 << 20);  // the reply is not read; a huge one is not taken in
  c.method = "PUT";
  c.body = std::move(body);
  c.proxy = cloud_client::ProxyRule::system;
  return c;
}

// "<what>: <transport text>" or "<what> HTTP <status>".
std::string failure(std::string_view what, const cloud_client::CloudError& e) {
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
  auto work = [=]() -> Status {
    auto scratch = scratch_dir();
    if (!scratch) return std::unexpected(scratch.error());
    const auto file = (*scratch)->path() / "extension-archive";
    auto archive =
        extensions::archive_monolithic_to_file(dir, config.user_id, profile_id, file, settings.archive_salt);
    if (!archive) return std::unexpected(archive.error());
    auto r = put(settings, profile_id, "extension-archive", token, "application/octet-stream", {});
    r.body.reset();
    r.body_file = file.string();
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
  // The blobs are encrypted into files of a scratch directory that lives as long as the
  // last upload holding it.
  struct Built {
    std::shared_ptr<extensions::ScratchDir> scratch;
    extensions::CasArchiveFiles files;
  };
  auto build = [=]() -> Result<Built> {
    auto scratch = scratch_dir();
    if (!scratch) return std::unexpected(scratch.error());
    auto files = extensions::archive_cas_to_dir(dir, config.user_id, profile_id, (*scratch)->path(),
                                                settings.archive_salt);
    if (!files) return std::unexpected(files.error());
    return Built{std::move(*scratch), std::move(*files)};
  };
  auto payload = co_await runtime::on_blocking(blocking, std::move(build));
  if (!payload) co_return std::unexpected(payload.error());
  if (!config.optout_ext_ids.empty()) {
    extensions::filter_optout_entries(payload->files.manifest, payload->files.blobs, config.optout_ext_ids);
  }

  // Each upload owns a reference to the blob files: a cancelled wait leaves its call running.
  auto built = std::make_shared<const Built>(std::move(*payload));
  const auto* blobs = &built->files.blobs;
  // Blob uploads go through the system's proxy settings, each within the upload limit.
  const cloud_client::Endpoint blob_cloud(
      cloud.base(), cloud_client::EndpointOptions{.ca_file = cloud.ca_file(),
                                                  .proxy = cloud_client::ProxyRule::system,
                                                  .default_limit = settings.timeout});
  // Started in ascending order of digest; outcomes are kept but decide nothing.
  auto next = blobs->begin();
  std::vector<Status> outcomes;
  auto lane = [&]() -> asio::awaitable<void> {
    while (next != blobs->end()) {
      const auto name = (next++)->first;
      if (!is_digest(name)) {
        outcomes.push_back(fail("blob PUT: invalid blob name"));
        continue;
      }
      auto upload = [blob_cloud, token, built, name]() -> Status {
        auto done = extensions::put_blob_file(blob_cloud, token, name, built->files.blobs.at(name));
        if (!done) return std::unexpected(done.error());
        return {};
      };
      outcomes.push_back(co_await runtime::on_blocking(blocking, std::move(upload)));
    }
  };
  {
    using namespace asio::experimental::awaitable_operators;
    const auto lanes = std::clamp<std::size_t>(std::min(settings.max_blob_uploads, blobs->size()), 1, 4);
    if (lanes == 4) {
      co_await (lane() && lane() && lane() && lane());
    } else if (lanes == 3) {
      co_await (lane() && lane() && lane());
    } else if (lanes == 2) {
      co_await (lane() && lane());
    } else {
      co_await lane();
    }
  }

  auto send_manifest = [=, body = json::dump_compact(built->files.manifest.to_json())]() -> Status {
    auto sent = cloud_client::send(cloud, put(settings, profile_id, "extension-manifest", token, "application/json", body));
    if (!sent) return fail(failure("manifest PUT", sent.error()));
    return {};
  };
  co_return co_await runtime::on_blocking(blocking, std::move(send_manifest));
}

}  // namespace

ExtensionUploadSettings ExtensionUploadSettings::from_environment() {
  ExtensionUploadSettings settings;
  settings.archive_salt = extensions::archive_salt_from_environment();
  return settings;
}

ExtensionSyncConfig ExtensionSyncConfig::from_param(const ExtensionSyncParam& param) {
  return ExtensionSyncConfig{param.strategy, param.user_id, param.optout_ext_ids};
}

asio::awaitable<Status> run_extension_archive(asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                              std::string api_token, std::string profile_id,
                                              std::filesystem::path user_data_dir, ExtensionSyncConfig config,
                                              ExtensionUploadSettings settings) {
  auto present = [dir = user_data_dir] {
    std::error_code ec;
    return std::filesystem::exists(dir, ec);
  };
  if (!co_await runtime::on_blocking(blocking, std::move(present))) co_return Status{};
  if (!usable_segment(profile_id)) co_return fail("invalid profileId: " + profile_id);
  if (config.strategy == "monolithic") {
    co_return co_await upload_monolithic(blocking, std::move(cloud), std::move(api_token), std::move(profile_id),
                                         std::move(user_data_dir), std::move(config), std::move(settings));
  }
  co_return co_await upload_cas(blocking, std::move(cloud), std::move(api_token), std::move(profile_id),
                                std::move(user_data_dir), std::move(config), std::move(settings));
}

}  // namespace vorlix::launch
