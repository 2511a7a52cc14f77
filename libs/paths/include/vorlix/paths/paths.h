#pragma once
// The per-user locations every part of both programs shares. Each call resolves
// them anew from the environment; nothing is created here.

#include <filesystem>
#include <optional>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::paths {

namespace fs = std::filesystem;

// The desktop app's identifier, which names its data directory.
inline constexpr std::string_view kAppIdentifier = "com.vorlix.seller";

inline constexpr std::string_view kNoHomeMessage = "OS user home directory is unavailable";
inline constexpr std::string_view kNoAppDataMessage = "无法解析操作系统应用数据目录";

// HOME when set and not empty, else the user database's home for the current uid
// (an empty entry counts as none).
std::optional<fs::path> home_dir();

// <home>/.vorlix; fails with "OS user home directory is unavailable".
Result<fs::path> vorlix_dir();

// <home>/.vorlix/runtime, the directory of the endpoint and lock files.
Result<fs::path> vorlix_runtime_dir();

// The per-user data directory joined with `name`: $XDG_DATA_HOME when it is an
// absolute path, else <home>/.local/share. Fails with "无法解析操作系统应用数据目录".
Result<fs::path> app_data_dir(std::string_view name = kAppIdentifier);

}  // namespace vorlix::paths
