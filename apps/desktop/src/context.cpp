/*
 * Builds the description the shell starts the app from: identity, one main window, link scheme,
 * icon and the caller's asset handler. build_context takes the fixed values from the header and
 * asks the two helpers for the icon and the automation switch, which is read from the environment
 * at each call.
 */
#include "context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vorlix::desktop {

bool automation_allowed() {
  const char* value = std::getenv("VORLIX_TEST_AUTOMATION");
  return value != nullptr && std::string_view(value) == "1";
}

shell::Icon default_window_icon() {
  // A filled disc in the product colour with a soft edge, drawn rather than shipped
  // so the binary carries no image files of its own.
  shell::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double d = std::hypot(x + 0.5 - 16.0, y + 0.5 - 16.0);
      // Opaque up to 14 pixels from the centre and gone at 15: a distance of 14.5 gives 0.5,
      // stored as 128. The 0.5 offsets measure from pixel centres, which keeps the disc symmetric.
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
