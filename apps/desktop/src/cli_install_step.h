#pragma once
// Setup step 9: the command-line program, copied into the user's bin directory so
// their shell and the agent gateway find the version that came with this app.

#include <filesystem>
#include <optional>

#include "vorlix/runtime/runtime.h"
#include "vorlix/shell/app.h"

namespace vorlix::desktop {

// The desktop sources' directory in a development build, whose "binaries" directory
// may hold a command-line program built apart; nothing in other builds.
std::optional<std::filesystem::path> cli_development_dir();

// Starts the installation on the blocking pool and returns at once. Its outcome is
// not reported: a program that could not be installed leaves the old one in place.
void start_cli_install(shell::App& app, const runtime::RunTime& rt);

}  // namespace vorlix::desktop
