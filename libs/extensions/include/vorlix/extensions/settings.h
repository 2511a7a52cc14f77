#pragma once
// How the extension transfers reach the network, and the archive key's salt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/cloud_client/endpoint.h"

namespace vorlix::extensions {

// The salt every installation has used for the archive key. An archive is only as
// secret as the user id, the profile id and this salt together.
inline constexpr std::string_view kDefaultArchiveSalt = "tamrot:k4:salt_box";

// The salt the environment names (VORLIX_EXTENSIONS_ARCHIVE_SALT), else the default.
std::string archive_salt_from_environment();

// What a restore may unpack into a profile: a small forged archive must not fill the
// disk. Extension state is settings and storage, far below these.
struct RestoreLimits {
  std::uint64_t max_unpacked_bytes = 1ull << 30;  // the files' total size
  std::uint64_t max_entries = 100'000;
};

struct TransferSettings {
  // How the cloud (and the download hosts it names) are reached: through the system's
  // proxy settings, 120 s per request; the app's settings add the certificates its
  // extension transfers trust (VORLIX_EXTENSIONS_CA_FILE, for tests' own servers).
  cloud_client::EndpointOptions cloud{.proxy = cloud_client::ProxyRule::system,
                                      .default_limit = std::chrono::seconds(120)};
  // Announced or received sizes above these are refused before memory is reserved.
  std::uint64_t max_package_bytes = 256ull << 20;
  std::uint64_t max_blob_bytes = 512ull << 20;
  std::uint64_t max_manifest_bytes = 64ull << 20;
  std::string archive_salt = std::string(kDefaultArchiveSalt);
  RestoreLimits restore_limits;
  // The archive commands start this long after they are called.
  std::chrono::milliseconds start_delay{600};
  // Blob uploads of one CAS archive in flight at once.
  std::size_t upload_concurrency = 4;

  // The defaults with the environment's archive salt, and the extension transfers'
  // certificates of the app's cloud settings.
  static TransferSettings from_environment(const cloud_client::Settings& cloud);
};

}  // namespace vorlix::extensions
