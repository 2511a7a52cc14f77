#include "vorlix/extensions/settings.h"

#include <cstdlib>

namespace vorlix::extensions {

TransferSettings TransferSettings::from_environment() {
  TransferSettings settings;
  if (const char* ca = std::getenv("VORLIX_EXTENSIONS_CA_FILE"); ca != nullptr && *ca != '\0') settings.ca_file = ca;
  return settings;
}

}  // namespace vorlix::extensions
