#include "vorlix/browser_registry/config.h"

#include <unistd.h>

#include <expected>
#include <system_error>

#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/paths/paths.h"

namespace vorlix::browser_registry {
namespace {

constexpr std::string_view kKeys[] = {"apiBase", "token", "browserPath"};

}  // namespace

Result<std::filesystem::path> config_file() {
  auto dir = paths::vorlix_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / kConfigFileName;
}

std::optional<CliConfig> parse_cli_config(std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::reject});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CliConfig config;
  std::optional<std::string>* fields[] = {&config.api_base, &config.token, &config.browser_path};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    auto it = parsed->find(kKeys[i]);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *fields[i] = it->get<std::string>();
  }
  return config;
}

std::string cli_config_text(const CliConfig& config) {
  auto value = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); };
  json::Json out = json::Json::object();
  out["apiBase"] = value(config.api_base);
  out["token"] = value(config.token);
  out["browserPath"] = value(config.browser_path);
  return json::dump_pretty(out);
}

CliConfig load_cli_config() {
  auto file = config_file();
  if (!file) return {};
  auto text = files::read_all(*file);
  if (!text) return {};
  return parse_cli_config(*text).value_or(CliConfig{});
}

Status save_cli_config_file(const CliConfig& config) {
  auto file = config_file();
  if (!file) return fail("创建配置目录失败: " + file.error().message);
  const auto dir = file->parent_path();
  if (auto made = files::create_dirs(dir); !made) return fail("创建配置目录失败: " + made.error().message);
  (void)files::set_mode(dir, 0700);

  // The writer replaces bytes it cannot encode instead of failing, so
  // "序列化配置失败" has no cause left here.
  const std::string text = cli_config_text(config);

  // The file holds a bearer token: 0600, and replaced whole so a reader never sees half.
  // A temporary file of this save alone: saves at once (here or in another process)
  // never write into one another's.
  auto temp = files::temp_beside(*file);
  if (!temp) return fail("写配置文件失败: 无法生成临时文件名: " + temp.error().message);
  if (auto written =
          files::write_atomic(*file, text, {.mode = 0600, .sync = true, .temp_path = *temp, .exclusive_temp = true});
      !written) {
    return fail("写配置文件失败: " + written.error().message);
  }
  return {};
}

}  // namespace vorlix::browser_registry
