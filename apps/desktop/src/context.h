#pragma once
// The application's fixed configuration: identity, the main window, the page
// security policies, the deep-link scheme and the window icon.

#include <string>
#include <string_view>

#include "vorlix/shell/context.h"

namespace vorlix::desktop {

inline constexpr char kProductName[] = "Vorlix Seller";
// From the build (the project version in the top-level CMakeLists.txt).
inline constexpr char kVersion[] = VORLIX_VERSION;
inline constexpr char kIdentifier[] = "com.vorlix.seller";
inline constexpr char kDeepLinkScheme[] = "vorlix-seller";
inline constexpr char kMainWindow[] = "main";

// Deployment hosts named in the security policies.
inline constexpr char kCloudApiHost[] = "api.vorlix.com";
inline constexpr char kSignInHost[] = "auth.vorlix.com";
inline constexpr char kPackageCdnHost[] = "cdn.jsdelivr.net";
inline constexpr char kStaticCdnHost[] = "static.vorlix.com";
inline constexpr char kWebServicesHost[] = "m.media-amazon.com";
inline constexpr char kDevelopmentHost[] = "dev.vorlix.com";

// Whether WebDriver may drive the window: only with VORLIX_TEST_AUTOMATION=1, a setting
// for the end-to-end tests, never set in use.
bool automation_allowed();

// The policy of the released program and of development runs. Images load from the
// deployment's image hosts and from the cloud the app speaks to (account avatars lie
// there): `cloud_origin` names that cloud, the deployment's cloud API when empty.
std::string production_csp(std::string_view cloud_origin = {});
std::string development_csp(std::string_view cloud_origin = {});
// The policy in force for this build.
std::string active_csp(std::string_view cloud_origin = {});

// The origin ("https://host" or "http://host:port") of an http or https address, as a
// policy names it; empty for anything else.
std::string web_origin(std::string_view address);

// 32 × 32 RGBA pixels.
shell::Icon default_window_icon();

// The whole context, with `assets` serving the app's pages.
shell::Context build_context(shell::AssetHandler assets);

}  // namespace vorlix::desktop
