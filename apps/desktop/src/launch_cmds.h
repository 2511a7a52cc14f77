#pragma once
// The front end's `launch_browser`: one account's browser, started or reused.

#include <filesystem>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/browser_launcher/kind.h"
#include "vorlix/error/error.h"

namespace vorlix::desktop {

TaskBody launch_browser(const cloud_client::Settings& cloud);
// Reads the `params` argument as a LaunchParams.
RecordReader launch_params_reader();

// The app's own browser extension among its resources.
Result<std::filesystem::path> extension_dir(const shell::App& app);

// Whether `path` looks like the executable of `kind` (used by the binary checks).
bool is_probable_browser_binary(browser_launcher::BrowserKind kind, const std::filesystem::path& path);

}  // namespace vorlix::desktop
