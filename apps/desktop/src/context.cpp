#include "context.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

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

std::vector<std::pair<std::string, std::vector<std::string>>> directives(std::vector<std::string> connect) {
  return {
      {"default-src", {"'self'"}},
      {"connect-src", std::move(connect)},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src",
       {"'self'", "data:", fmt::format("https://{}", kPackageCdnHost), fmt::format("https://{}", kStaticCdnHost),
        fmt::format("https://{}", kWebServicesHost)}},
  };
}

}  // namespace

std::string production_csp() {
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
  }));
}

std::string development_csp() {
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
  }));
}

std::string active_csp() {
#ifdef VORLIX_DEVELOPMENT_BUILD
  return development_csp();
#else
  return production_csp();
#endif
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
  return ctx;
}

shell::AssetHandler boot_page_assets() {
  static constexpr char kPage[] = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Vorlix Seller</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; background: #f5f7fb; color: #1d2433; }
  main { display: flex; flex-direction: column; align-items: center; justify-content: center; height: 100vh; gap: 12px; }
  h1 { margin: 0; font-size: 28px; }
  #session { color: #5b6578; }
</style>
</head>
<body>
<main>
  <h1>Vorlix Seller</h1>
  <div id="session">…</div>
</main>
<script>
  (async () => {
    const el = document.getElementById('session');
    try {
      const view = await window.__VORLIX_IPC__.invoke('read_session_credential');
      el.textContent = !view ? '未登录' : view.loggedOut ? '已退出登录' : '已登录: ' + view.userKey;
    } catch (e) {
      el.textContent = String(e);
    }
  })();
</script>
</body>
</html>
)";
  return [](const shell::AssetRequest& request) {
    shell::AssetResponse response;
    if (request.path == "/" || request.path == "/index.html") {
      response.body = kPage;
      response.mime_type = "text/html";
      response.headers.emplace_back("Content-Security-Policy", active_csp());
    } else {
      response.status = 404;
      response.mime_type = "text/plain";
      response.body = "asset not found";
    }
    return response;
  };
}

}  // namespace vorlix::desktop
