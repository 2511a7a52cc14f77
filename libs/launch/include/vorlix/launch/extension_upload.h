#pragma once
// The upload of a profile's extension data once its browser has exited: one encrypted
// archive, or content-addressed encrypted blobs and their manifest, in which case the
// data of opted-out extensions stays on the machine. Nothing is retried; the caller
// prints an error and goes on.
//
//   auto done = co_await launch::run_extension_archive(rt.blocking, cloud, token, profile_id, user_data_dir, config);
//   if (!done) log::warn("[browser-monitor] extension archive: {}", done.error().message);

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/extensions/settings.h"
#include "vorlix/launch/launch_params.h"

namespace vorlix::launch {

// Chosen at launch from the request's extensionSync and handed to the browser's monitor.
struct ExtensionSyncConfig {
  std::string strategy;  // "monolithic": one archive; any other text: content-addressed
  std::string user_id;   // part of the archive key
  std::vector<std::string> optout_ext_ids;  // kept out of a content-addressed upload

  static ExtensionSyncConfig from_param(const ExtensionSyncParam& param);
  bool operator==(const ExtensionSyncConfig&) const = default;
};

struct ExtensionUploadSettings {
  std::chrono::milliseconds timeout{180000};  // per request
  std::size_t max_blob_uploads = 4;           // blob uploads in flight at once
  // The archive key's salt: the archive commands' setting, so their restores read it.
  std::string archive_salt = std::string(extensions::kDefaultArchiveSalt);

  // The defaults with the environment's archive salt applied, as the archive commands
  // read it.
  static ExtensionUploadSettings from_environment();
};

// The encrypted archive is written to a private scratch directory below the app data
// directory and sent from there, so memory does not grow with the profile.
// A missing user-data directory is success with nothing sent. Failures: the archive
// builder's own text; "monolithic PUT: " / "monolithic PUT HTTP " + the transport error
// or status; "manifest PUT: " / "manifest PUT HTTP " likewise (the refusal's body after
// the status). Failed blob uploads do not fail the upload: the manifest is sent once every
// blob upload has finished (`extensions::upload_cas_archive`, blobs left for next time).
// "invalid profileId: {}" for an empty id, "." or "..", before anything is read or sent.
// Archive building and every request run on `blocking`; the caller runs on a strand.
boost::asio::awaitable<Status> run_extension_archive(boost::asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                                     std::string api_token, std::string profile_id,
                                                     std::filesystem::path user_data_dir, ExtensionSyncConfig config,
                                                     ExtensionUploadSettings settings = {});

}  // namespace vorlix::launch
