#pragma once
// Moving a profile's extension archive between the machine and the cloud: the four
// commands' work, the blob upload and the opt-out filter.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
