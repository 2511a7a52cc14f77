#pragma once
// Whether a file looks like the executable of a browser kind: its name is one of the
// kind's executable names and it is a non-empty regular file that can be run. Used to
// accept a finished download and to find one in the binary cache.

#include <filesystem>

#include "vorlix/browser_launcher/kind.h"

namespace vorlix::browser_launcher {

// Never fails: anything that cannot be read is false.
bool is_probable_browser_binary(BrowserKind kind, const std::filesystem::path& path);

}  // namespace vorlix::browser_launcher
