#pragma once
// What the shell needs to know about the application before it starts: identity,
// the windows to create, the page assets and their security policy, the icon.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::shell {

// The origin the app's own pages are served from: <scheme>://localhost/.
inline constexpr char kAppScheme[] = "vorlix";
inline constexpr char kAppOrigin[] = "vorlix://localhost";

struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // path under the app origin
  std::string title;
  double width = 800;   // inner size, logical pixels
  double height = 600;
  bool visible = true;  // shown at creation
  bool transparent = false;
  bool resizable = true;
};

// An RGBA image held in memory (row-major, 4 bytes per pixel).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AssetRequest {
  std::string path;  // the URL path as requested, e.g. "/index.html" or "/"
  std::string url;   // the whole URL
};

struct AssetResponse {
  int status = 200;
  std::string mime_type = "text/html";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

// Serves every request of the app origin; called on the main thread.
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct Context {
  std::string identifier;    // "com.vorlix.seller"
  std::string product_name;  // "Vorlix Seller"
  std::string version;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  std::optional<Icon> default_window_icon;
  AssetHandler assets;
  bool devtools_enabled = true;  // the inspector can be opened
  // WebDriver (WebKitWebDriver) may drive the windows. For tests only: a driven window
  // can be read and operated by whoever holds the automation session.
  bool automation = false;
};

}  // namespace vorlix::shell
