#include "vorlix/extensions/settings.h"

#include <cstdlib>

namespace vorlix::extensions {

TransferSettings TransferSettings::from_environment() {
  TransferSettings settings;
  if (const char* ca = std::getenv("VORLIX_EXTENSIONS_CA_FILE"); ca != nullptr && *ca != '\0') settings.ca_file = ca;
  // An organisation may keep its own salt; archives made with another salt cannot be read.
  if (const char* salt = std::getenv("VORLIX_EXTENSIONS_ARCHIVE_SALT"); salt != nullptr && *salt != '\0') {
    settings.archive_salt = salt;
  }
  return settings;
}

}  // namespace vorlix::extensions
