#pragma once
// Hands out the launcher of a kind.

#include <memory>

#include "vorlix/browser_launcher/kind.h"
#include "vorlix/browser_launcher/launcher.h"

namespace vorlix::browser_launcher {

// morvane → MorvaneLauncher, vorlix_browser → VorlixBrowserLauncher holding `icon_mode`,
// lightpanda → LightpandaLauncher (the flag means nothing to the two stateless kinds).
std::unique_ptr<BrowserLauncher> pick_launcher(BrowserKind kind, bool icon_mode);

}  // namespace vorlix::browser_launcher
