#pragma once
// Executables that are already on this machine, before any download is tried.

#include <filesystem>
#include <optional>
#include <string>

namespace vorlix::browser_launcher::local {

// The variable's text, unchanged, when it is set, valid UTF-8 and something exists at
// that path (links followed); otherwise none, without a message.
std::optional<std::string> existing_env_path(const char* variable);

// Something exists at `path` (links followed).
bool exists_at(const std::filesystem::path& path);

// MORVANE_PATH when it names something, else `installed` when something is there.
std::optional<std::filesystem::path> find_morvane(const std::filesystem::path& installed);

}  // namespace vorlix::browser_launcher::local
