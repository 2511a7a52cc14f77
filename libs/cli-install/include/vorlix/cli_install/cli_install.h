#pragma once
// Installing the command-line program for the user: the desktop program copies its
// copy to <home>/.local/bin/vorlix at every start, so shells and the agent runtime find
// the current version under the plain name. An unchanged file is left alone; a changed
// one is replaced in one step, so a running `vorlix` sees the old file or the new one.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vorlix::cli_install {

namespace fs = std::filesystem;

// "vorlix-<processor>-<system>": the program's name in a development build's
// "binaries" directory (vorlix-x86_64-unknown-linux-gnu on this platform).
std::string development_program_name();

// <home>/.local/bin/vorlix, or nothing without a home directory.
std::optional<fs::path> install_target();

// Copies the first existing of <direct_dir>/vorlix and
// <development_dir>/binaries/<development program name> to the install target.
// The installed path, or nothing when nothing was installed (never an error).
std::optional<fs::path> install_vorlix_cli(const std::optional<fs::path>& direct_dir,
                                           const std::optional<fs::path>& development_dir);

// <home>/.local/lib/vorlix/playwright-cli, or nothing without a home directory.
std::optional<fs::path> tool_link_target();

// Points <home>/.local/lib/vorlix/playwright-cli at the Playwright tool directory in
// `resources_dir`, so the installed program (in ../bin) finds the tool the desktop
// program carries. A link that already points there is left alone; another link is
// replaced in one step; anything else in its place is left alone. The link, or nothing
// when the resources hold no tool or nothing was linked (never an error).
std::optional<fs::path> link_bundled_tool(const fs::path& resources_dir);

// The first candidate that can be read decides; the target is written only when its
// bytes differ (parent directories created, temporary file in the target's directory,
// mode 0755, synced, renamed over the target). True when the target holds the
// candidate's bytes afterwards.
bool copy_first_existing(std::span<const fs::path> candidates, const fs::path& target);

}  // namespace vorlix::cli_install
