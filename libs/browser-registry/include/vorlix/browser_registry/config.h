#pragma once
// `config.json` in the per-user .vorlix directory: the cloud API base, a bearer token
// and a browser path, shared by the desktop program and the command registry.
// It holds a token, so it is written with mode 0600 and replaced in one step.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"

namespace vorlix::browser_registry {

inline constexpr char kConfigFileName[] = "config.json";

struct CliConfig {
  std::optional<std::string> api_base;      // "apiBase"
  std::optional<std::string> token;         // "token"
  std::optional<std::string> browser_path;  // "browserPath"

  bool operator==(const CliConfig&) const = default;
};

// <home>/.vorlix/config.json.
Result<std::filesystem::path> config_file();

// One JSON object whose three keys, when present, hold a string or null; other keys
// are ignored. Nothing for anything else (a key given twice, a number, ...).
std::optional<CliConfig> parse_cli_config(std::string_view text);

// Pretty JSON with all three keys in the order apiBase, token, browserPath (null for
// an absent value), no newline at the end.
std::string cli_config_text(const CliConfig& config);

// All fields absent when the file is missing, unreadable or invalid.
CliConfig load_cli_config();

// Fails with "创建配置目录失败: {}", "序列化配置失败: {}" or "写配置文件失败: {}".
Status save_cli_config_file(const CliConfig& config);

}  // namespace vorlix::browser_registry
