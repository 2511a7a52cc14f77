#pragma once
// A profile's extension data (settings, storage, cookies, preferences), encrypted
// under a key only the user id and the profile id determine, in two forms:
// content-addressed (one blob per file plus a manifest) and monolithic (one
// encrypted tar.gz). Restores unpack into a staging directory first and swap the
// data into place only once everything was fetched and authenticated.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/extensions/settings.h"
#include "vorlix/json/json.h"

namespace vorlix::extensions {

namespace fs = std::filesystem;

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, 12>;

// The 11 archived paths below the profile directory, in archive order.
const std::array<std::string_view, 11>& profile_relevant_paths();

// Lock files and logs that are never archived ("LOCK", "LOG", "*.tmp", "*.log", ...);
// leveldb journals ("000003.log") are archived: they may hold a whole store.
bool should_skip_file(std::string_view name);

// <app data>/profiles/<profileId>
fs::path profile_data_dir(const fs::path& app_data_dir, std::string_view profile_id);

// RFC 5869 HKDF with SHA-256, `length` bytes of output.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);

// HKDF-SHA256(salt, "<userId>:<profileId>", info "aes-256-gcm"), 32 bytes.
Key derive_key(std::string_view user_id, std::string_view profile_id, std::string_view salt = kDefaultArchiveSalt);

struct Sealed {
  Nonce nonce;
  std::string ciphertext;  // with the 16-byte tag appended
};
// AES-256-GCM with a fresh random nonce, no associated data.
Result<Sealed> encrypt(const Key& key, std::string_view plaintext);
Result<std::string> decrypt(const Key& key, const Nonce& nonce, std::string_view ciphertext_with_tag);

std::uint64_t count_ext_ids(const fs::path& dir);
std::uint64_t count_all_ext_ids(const fs::path& profile_dir);

struct EncryptionInfo {
  std::string algo = "aes-256-gcm";
  std::string kdf = "hkdf-sha256";
  std::string info;
};

struct ManifestEntry {
  std::string rel_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string nonce;  // 24 hex digits
};

struct Manifest {
  std::uint32_t version = 1;
  std::string profile_id;
  EncryptionInfo encryption;
  std::vector<ManifestEntry> entries;
  std::string created_at;

  static Result<Manifest> from_json(const json::Json& value);
  json::Json to_json() const;
};

struct CasArchivePayload {
  Manifest manifest;
  std::map<std::string, std::string> blobs;  // by sha256
  std::uint64_t plain_total = 0;
};

Result<CasArchivePayload> archive_cas_at_path(const fs::path& profile_dir, std::string_view user_id,
                                              std::string_view profile_id,
                                              std::string_view salt = kDefaultArchiveSalt);

// The same archive with each blob encrypted straight into a file of `blob_dir` (an
// existing, private directory), named by its sha256: memory stays one buffer whatever
// the profile holds. The caller removes the directory.
struct CasArchiveFiles {
  Manifest manifest;
  std::map<std::string, fs::path> blobs;  // by sha256
  std::uint64_t plain_total = 0;
};

Result<CasArchiveFiles> archive_cas_to_dir(const fs::path& profile_dir, std::string_view user_id,
                                           std::string_view profile_id, const fs::path& blob_dir,
                                           std::string_view salt = kDefaultArchiveSalt);

struct MonolithicArchive {
  std::string blob;  // nonce, then the encrypted tar.gz with its tag
  std::uint64_t plain_size = 0;
  std::uint64_t ext_count = 0;
};

Result<MonolithicArchive> archive_monolithic_at_path(const fs::path& profile_dir, std::string_view user_id,
                                                     std::string_view profile_id,
                                                     std::string_view salt = kDefaultArchiveSalt);

struct MonolithicFile {
  std::uint64_t size = 0;  // bytes written to the file
  std::string sha256;      // of those bytes
  std::uint64_t plain_size = 0;
  std::uint64_t ext_count = 0;
};

// The same blob, streamed into a file without holding it in memory.
Result<MonolithicFile> archive_monolithic_to_file(const fs::path& profile_dir, std::string_view user_id,
                                                  std::string_view profile_id, const fs::path& out,
                                                  std::string_view salt = kDefaultArchiveSalt);

// Both refuse, before the profile is touched, an archive that unpacks to more than
// `limits` allow.
Status restore_monolithic_at_path(const fs::path& profile_dir, std::string_view user_id, std::string_view profile_id,
                                  std::string_view blob, std::string_view salt = kDefaultArchiveSalt,
                                  const RestoreLimits& limits = {});
// The same from a blob file, decrypting as it unpacks; nothing is swapped in before
// the tag has been checked.
Status restore_monolithic_from_file(const fs::path& profile_dir, std::string_view user_id,
                                    std::string_view profile_id, const fs::path& blob_file,
                                    std::string_view salt = kDefaultArchiveSalt, const RestoreLimits& limits = {});

// Fetches one entry's blob into the new file `into` (blocking); its error text is
// returned unchanged.
using BlobFileFetch = std::function<Status(const ManifestEntry& entry, const fs::path& into)>;

// Downloads every entry's blob to a file in a staging directory, decrypts it from
// there a buffer at a time, then replaces the 11 paths by what the manifest holds. Any
// failure leaves the profile as it was; a manifest past `limits` is refused before
// anything is fetched. Gives the number of files written.
Result<std::uint64_t> restore_cas_apply(const fs::path& profile_dir, std::string_view user_id,
                                        const Manifest& manifest, const BlobFileFetch& fetch,
                                        std::string_view salt = kDefaultArchiveSalt, const RestoreLimits& limits = {});

// Fetches one entry's blob (blocking); its error text is returned unchanged.
using BlobFetch = std::function<Result<std::string>(const ManifestEntry& entry)>;

// The same with each blob handed over in memory.
Result<std::uint64_t> restore_cas_apply(const fs::path& profile_dir, std::string_view user_id,
                                        const Manifest& manifest, const BlobFetch& fetch,
                                        std::string_view salt = kDefaultArchiveSalt, const RestoreLimits& limits = {});

}  // namespace vorlix::extensions
