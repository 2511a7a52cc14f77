#include "local_binary.h"

#include <cstdlib>
#include <system_error>

#include "vorlix/text/utf8.h"

namespace vorlix::browser_launcher::local {

std::optional<std::string> existing_env_path(const char* variable) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || !vorlix::text::valid_utf8(raw)) return std::nullopt;
  std::string value = raw;
  if (!exists_at(value)) return std::nullopt;
  return value;
}

bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> find_morvane(const std::filesystem::path& installed) {
  if (auto from_env = existing_env_path("MORVANE_PATH")) return std::filesystem::path(*from_env);
  if (exists_at(installed)) return installed;
  return std::nullopt;
}

}  // namespace vorlix::browser_launcher::local
