#pragma once
// The extension installer's two records as a launch carries them: the extensions a
// launch request asks to install, and the outcome per extension in the launch result.
// They are the installer's own types.

#include "vorlix/extensions/install.h"

namespace vorlix::launch {

using extensions::ExtensionManifest;
using extensions::SyncExtensionResult;

}  // namespace vorlix::launch
