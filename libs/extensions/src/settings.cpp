#include "vorlix/extensions/settings.h"

#include <cstdlib>

namespace vorlix::extensions {

std::string archive_salt_from_environment() {
  // An organisation may keep its own salt; archives made with another salt cannot be read.
  if (const char* salt = std::getenv("VORLIX_EXTENSIONS_ARCHIVE_SALT"); salt != nullptr && *salt != '\0') return salt;
  return std::string(kDefaultArchiveSalt);
}

TransferSettings TransferSettings::from_environment(const cloud_client::Settings& cloud) {
  TransferSettings settings;
  settings.cloud.ca_file = cloud.extensions_ca_file;
  settings.archive_salt = archive_salt_from_environment();
  return settings;
}

}  // namespace vorlix::extensions
