#pragma once
// The launcher of the maker's own Chromium build, the default kind. Its browser takes
// the ordinary Chromium switches plus fingerprint, --vorlix-* and icon switches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/browser_launcher/launcher.h"

namespace vorlix::browser_launcher {

class VorlixBrowserLauncher final : public BrowserLauncher {
 public:
  explicit VorlixBrowserLauncher(bool icon_mode = false) : icon_mode_(icon_mode) {}

  BrowserKind kind() const override { return BrowserKind::vorlix_browser; }
  Capabilities capabilities() const override { return capabilities_of(BrowserKind::vorlix_browser); }

  // VORLIX_BROWSER_PATH, unchanged, when something exists there; otherwise none.
  std::optional<std::filesystem::path> local_binary_path() const override;

  // The local binary at once when there is one, else the shared download.
  DownloadResult<std::filesystem::path> ensure_binary(const std::filesystem::path& cache_root, const cloud_client::Endpoint& cloud,
                                              std::string_view api_token,
                                              const DownloadProgress& progress) const override;

  std::vector<std::string> build_args(const LaunchSpec& spec) const override;

  bool icon_mode() const { return icon_mode_; }

  // The number behind --fingerprint: the first four bytes of SHA-256(seed), big-endian.
  static std::uint32_t fingerprint_number(std::string_view seed);

  // The fingerprint switches alone (none without a fingerprint); Morvane-only fields
  // are reported on stderr and dropped.
  static std::vector<std::string> build_fingerprint_args(const LaunchSpec& spec);

 private:
  bool icon_mode_;
};

}  // namespace vorlix::browser_launcher
