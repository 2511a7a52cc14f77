#pragma once
// The launcher of the Morvane fingerprint browser, which takes every fingerprint setting
// as a switch of its own. Its extension checks and proxy rules serve the Vorlix
// launcher too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/browser_launcher/launcher.h"

namespace vorlix::browser_launcher {

class MorvaneLauncher final : public BrowserLauncher {
 public:
  BrowserKind kind() const override { return BrowserKind::morvane; }
  Capabilities capabilities() const override { return capabilities_of(BrowserKind::morvane); }

  // MORVANE_PATH when something is there, else the installed application, else the
  // shared download. `local_binary_path` stays the default (none) even when installed.
  DownloadResult<std::filesystem::path> ensure_binary(const std::filesystem::path& cache_root, const cloud_client::Endpoint& cloud,
                                              std::string_view api_token,
                                              const DownloadProgress& progress) const override;

  std::vector<std::string> build_args(const LaunchSpec& spec) const override;

  // Where the application lives when installed the usual way on this platform
  // (macOS: /Applications/Morvane.app/Contents/MacOS/Morvane; Linux: /opt/morvane/morvane).
  static std::filesystem::path installed_app_path();

  // The extension directories to load: the system extension first, then the ready
  // market extensions in order. Each rejected directory costs one stderr line.
  static std::vector<std::string> collect_extension_paths(const LaunchSpec& spec);

  // "direct": --no-proxy-server; "local": WebRTC over proxied UDP only; otherwise the
  // proxy's server, credentials and loopback bypass list, or nothing without a proxy.
  static std::vector<std::string> build_proxy_args_morvane(const std::optional<ProxyConfig>& proxy,
                                                           std::string_view network_mode);

  // One switch per set field, values unchanged; nothing without a fingerprint.
  static std::vector<std::string> build_fingerprint_args_morvane(const LaunchSpec& spec);
};

}  // namespace vorlix::browser_launcher
