#pragma once
// The launcher of the Lightpanda headless browser, started as a DevTools server on the
// loopback address. It has no profile, extensions, fingerprint or proxy switches; the
// settings it has to ignore are reported on stderr.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/browser_launcher/launcher.h"

namespace vorlix::browser_launcher {

class LightpandaLauncher final : public BrowserLauncher {
 public:
  BrowserKind kind() const override { return BrowserKind::lightpanda; }
  Capabilities capabilities() const override { return capabilities_of(BrowserKind::lightpanda); }

  // LIGHTPANDA_BIN, unchanged, when something exists there; else the shared download.
  DownloadResult<std::filesystem::path> ensure_binary(const std::filesystem::path& cache_root, const cloud_client::Endpoint& cloud,
                                              std::string_view api_token,
                                              const DownloadProgress& progress) const override;

  // serve --host 127.0.0.1 --port <cdp_port>
  std::vector<std::string> build_args(const LaunchSpec& spec) const override;
};

}  // namespace vorlix::browser_launcher
