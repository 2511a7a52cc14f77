#pragma once
// The application's fixed configuration: identity, the main window, the page
// security policies (page_policy.h), the deep-link scheme and the window icon.

#include <string>
#include <string_view>

#include "page_policy.h"
#include "vorlix/shell/context.h"

namespace vorlix::desktop {

inline constexpr char kProductName[] = "Vorlix Seller";
// From the build (the project version in the top-level CMakeLists.txt).
inline constexpr char kVersion[] = VORLIX_VERSION;
inline constexpr char kIdentifier[] = "com.vorlix.seller";
inline constexpr char kDeepLinkScheme[] = "vorlix-seller";
inline constexpr char kMainWindow[] = "main";

// Whether WebDriver may drive the window: only with VORLIX_TEST_AUTOMATION=1, a setting
// for the end-to-end tests, never set in use.
bool automation_allowed();

// 32 × 32 RGBA pixels.
shell::Icon default_window_icon();

// The whole context, with `assets` serving the app's pages.
shell::Context build_context(shell::AssetHandler assets);

}  // namespace vorlix::desktop
