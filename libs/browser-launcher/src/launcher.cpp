#include "vorlix/browser_launcher/launcher.h"

namespace vorlix::browser_launcher {

Capabilities capabilities_of(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::morvane: return {1, 1, 1, 1, 1, 1, 0, 0, 1};
    case BrowserKind::vorlix_browser: return {1, 1, 1, 1, 0, 1, 0, 1, 1};
    case BrowserKind::lightpanda: return {0, 0, 0, 0, 0, 0, 1, 2, 0};
  }
  return {1, 1, 1, 1, 0, 1, 0, 1, 1};
}

std::optional<std::filesystem::path> BrowserLauncher::local_binary_path() const { return std::nullopt; }

std::filesystem::path BrowserLauncher::binary_cache_dir(const std::filesystem::path& root,
                                                        std::string_view version) const {
  // The same place the download unpacks into, so the two can never disagree.
  return version_directory(root, kind(), version);
}

Result<Platform> BrowserLauncher::current_platform() const { return browser_launcher::current_platform(); }

}  // namespace vorlix::browser_launcher
