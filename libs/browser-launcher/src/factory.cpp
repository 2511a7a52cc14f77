#include "vorlix/browser_launcher/factory.h"

#include "vorlix/browser_launcher/lightpanda.h"
#include "vorlix/browser_launcher/morvane.h"
#include "vorlix/browser_launcher/vorlix.h"

namespace vorlix::browser_launcher {

std::unique_ptr<BrowserLauncher> pick_launcher(BrowserKind kind, bool icon_mode) {
  switch (kind) {
    case BrowserKind::morvane: return std::make_unique<MorvaneLauncher>();
    case BrowserKind::lightpanda: return std::make_unique<LightpandaLauncher>();
    case BrowserKind::vorlix_browser: break;
  }
  return std::make_unique<VorlixBrowserLauncher>(icon_mode);
}

}  // namespace vorlix::browser_launcher
