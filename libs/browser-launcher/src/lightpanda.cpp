#include "vorlix/browser_launcher/lightpanda.h"

#include "local_binary.h"
#include "vorlix/log/log.h"

namespace vorlix::browser_launcher {

DownloadResult<std::filesystem::path> LightpandaLauncher::ensure_binary(const std::filesystem::path& cache_root,
                                                                const cloud_client::Endpoint& cloud, std::string_view api_token,
                                                                const DownloadProgress& progress) const {
  if (auto local = local::existing_env_path("LIGHTPANDA_BIN")) return std::filesystem::path(*local);
  return browser_launcher::ensure_binary(BrowserKind::lightpanda, cache_root, cloud, api_token, progress);
}

std::vector<std::string> LightpandaLauncher::build_args(const LaunchSpec& spec) const {
  if (!spec.market_extensions.empty() || spec.system_extension_path) {
    log::warn("[lightpanda] 不支持扩展，忽略 system_extension_path + {} 个市场扩展", spec.market_extensions.size());
  }
  if (spec.fingerprint) log::warn("[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段");
  // A proxy reaches this browser over DevTools after the start, not on its command line.
  if (spec.proxy) log::warn("[lightpanda] 代理需通过 CDP 注入，忽略 launch-spec proxy 字段");
  return {"serve", "--host", "127.0.0.1", "--port", std::to_string(spec.cdp_port)};
}

}  // namespace vorlix::browser_launcher
