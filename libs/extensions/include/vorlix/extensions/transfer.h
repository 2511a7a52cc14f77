#pragma once
// Moving a profile's extension archive between the machine and the cloud: the four
// commands' work, the blob upload and the opt-out filter.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/extensions/archive.h"
#include "vorlix/extensions/settings.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::extensions {

// ArchiveCasParams, RestoreCasParams, ArchiveMonolithicParams, RestoreMonolithicParams:
// the same keys; only the CAS archive reads `optoutExtIds`.
struct ArchiveParams {
  std::string profile_id;
  std::string user_id;
  std::string api_base;
  std::string api_token;
  std::vector<std::string> optout_ext_ids;

  // `struct_name` names the record in the reader's texts ("ArchiveCasParams", ...).
  static Result<ArchiveParams> from_json(const json::Json& value, std::string_view struct_name);
};

// Drops the stored data of opted-out extensions, and the blobs nobody refers to any more.
void filter_optout_entries(Manifest& manifest, std::map<std::string, std::string>& blobs,
                           const std::vector<std::string>& optout_ext_ids);
void filter_optout_entries(Manifest& manifest, std::map<std::string, std::filesystem::path>& blobs,
                           const std::vector<std::string>& optout_ext_ids);

struct BlobPut {
  bool dedup_hit = false;
  std::uint64_t size_bytes = 0;
};
// One blob upload (blocking).
Result<BlobPut> put_blob(const cloud_client::Endpoint& cloud, const std::string& token, const std::string& sha256,
                         const std::string& blob);
// The same, sending the blob from a file as it is read.
Result<BlobPut> put_blob_file(const cloud_client::Endpoint& cloud, const std::string& token,
                              const std::string& sha256, const std::filesystem::path& blob);

// What a blob that did not reach the cloud does to a content-addressed upload.
enum class BlobFailure {
  fails_the_upload,    // the first failed blob is the upload's error; no manifest is sent
  left_for_next_time,  // the manifest is sent all the same; a later upload sends the blob again
};

// One content-addressed upload of a profile's extension data.
struct CasUpload {
  std::string token;
  std::string profile_id;
  std::string user_id;  // part of the archive key
  std::filesystem::path profile_dir;
  std::filesystem::path scratch_parent;  // the blobs are encrypted into files below it
  std::string archive_salt;
  std::vector<std::string> optout_ext_ids;  // their data stays on the machine
  std::size_t lanes = 4;                    // blob uploads in flight at once (1 to 4)
  BlobFailure on_blob_failure = BlobFailure::fails_the_upload;
};

struct CasUploaded {
  std::uint64_t entry_count = 0;
  std::uint64_t blob_count = 0;
  std::uint64_t uploaded_bytes = 0;  // of blobs the cloud did not hold yet
  std::uint64_t dedup_hits = 0;
  std::uint64_t plain_total = 0;
};

// Encrypts the profile's data into blob files of a private scratch directory, sends each
// blob (PUT storage/blobs/{sha256}) and then the manifest (PUT
// browser-profiles/{profile}/extension-manifest), everything to `cloud`. Failures: the
// archive builder's text; "blob PUT: " / "blob PUT HTTP " + the transport error or
// status (by `on_blob_failure`); "manifest PUT: " / "manifest PUT HTTP {status}: {body}".
// File work and requests run on `blocking`; a cancelled wait leaves its request running,
// and the blob files go once the last request has let go of them.
boost::asio::awaitable<Result<CasUploaded>> upload_cas_archive(boost::asio::any_io_executor blocking,
                                                               cloud_client::Endpoint cloud, CasUpload upload);

struct TransferEnv {
  Result<std::filesystem::path> app_data_dir;
  TransferSettings settings;
};

// {entryCount, blobCount, uploadedBytes, dedupHits, plainTotalBytes}
boost::asio::awaitable<Result<json::Json>> archive_profile_extensions_cas(runtime::RunTime rt, TransferEnv env,
                                                                          ArchiveParams params);
// Files written; 0 when the profile has no manifest.
boost::asio::awaitable<Result<std::uint64_t>> restore_profile_extensions_cas(runtime::RunTime rt, TransferEnv env,
                                                                             ArchiveParams params);
// {uploadedBytes, plainSize, extCount, sha256}
boost::asio::awaitable<Result<json::Json>> archive_profile_extensions_monolithic(runtime::RunTime rt, TransferEnv env,
                                                                                 ArchiveParams params);
// False when the profile has no archive.
boost::asio::awaitable<Result<bool>> restore_profile_extensions_monolithic(runtime::RunTime rt, TransferEnv env,
                                                                           ArchiveParams params);

}  // namespace vorlix::extensions
