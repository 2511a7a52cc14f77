#include "context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorlix/url/url.h"

namespace vorlix::desktop {
namespace {

std::string join_csp(const std::vector<std::pair<std::string, std::vector<std::string>>>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> directives(std::vector<std::string> connect,
                                                                        std::string_view cloud_origin) {
  const std::string cloud = cloud_origin.empty() ? fmt::format("https://{}", kCloudApiHost) : std::string(cloud_origin);
  return {
      {"default-src", {"'self'"}},
      {"connect-src", std::move(connect)},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src",
       {"'self'", "data:", fmt::format("https://{}", kPackageCdnHost), fmt::format("https://{}", kStaticCdnHost),
        fmt::format("https://{}", kWebServicesHost), cloud}},
  };
}

}  // namespace

bool automation_allowed() {
  const char* value = std::getenv("VORLIX_TEST_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

std::string production_csp(std::string_view cloud_origin) {
  return join_csp(directives({
      "'self'",
      "http://127.0.0.1:*",
      "ws://127.0.0.1:*",
      "http://localhost:*",
      "ws://localhost:*",
      "ipc:",
      "http://ipc.localhost",
      fmt::format("https://{}", kCloudApiHost),
      fmt::format("wss://{}", kCloudApiHost),
      fmt::format("https://{}", kSignInHost),
      "http://localhost:18789",
      "ws://localhost:18789",
  }, cloud_origin));
}

std::string development_csp(std::string_view cloud_origin) {
  return join_csp(directives({
      "'self'",
      "http://127.0.0.1:*",
      "ws://127.0.0.1:*",
      "http://localhost:*",
      "ws://localhost:*",
      fmt::format("https://{}", kCloudApiHost),
      fmt::format("wss://{}", kCloudApiHost),
      fmt::format("https://{}", kSignInHost),
      "ipc:",
      "http://ipc.localhost",
      "http://localhost:1420",
      "http://localhost:4200",
      "ws://localhost:4200",
      "http://localhost:4100",
      "http://localhost:4000",
      "http://localhost:18789",
      "ws://localhost:18789",
      fmt::format("https://{}", kDevelopmentHost),
  }, cloud_origin));
}

std::string active_csp(std::string_view cloud_origin) {
#ifdef VORLIX_DEVELOPMENT_BUILD
  return development_csp(cloud_origin);
#else
  return production_csp(cloud_origin);
#endif
}

std::string web_origin(std::string_view address) {
  const auto url = url::parse_absolute(address);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) return {};
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += fmt::format(":{}", *url->port);
  return origin;
}

shell::Icon default_window_icon() {
  // A filled disc in the product colour with a soft edge, drawn rather than shipped
  // so the binary carries no image files of its own.
  shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double d = std::hypot(x + 0.5 - 16.0, y + 0.5 - 16.0);
      const double alpha = std::clamp(15.0 - d, 0.0, 1.0);
      auto* px = &icon.rgba[(y * 32 + x) * 4];
      px[0] = 0x1f;
      px[1] = 0x6f;
      px[2] = 0xeb;
      px[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return icon;
}

shell::Context build_context(shell::AssetHandler assets) {
  shell::Context ctx;
  ctx.identifier = kIdentifier;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.package = {kProductName, kVersion, "Vorlix", "Vorlix Seller Desktop"};
  ctx.windows.push_back(shell::WindowConfig{
      .label = kMainWindow,
      .page = "index.html",
      .title = kProductName,
      .width = 1280,
      .height = 800,
      .visible = false,
      .transparent = true,
  });
  ctx.deep_link_schemes = {kDeepLinkScheme};
  ctx.default_window_icon = default_window_icon();
  ctx.assets = std::move(assets);
  ctx.automation = automation_allowed();
  return ctx;
}

}  // namespace vorlix::desktop
