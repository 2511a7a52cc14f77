/*
 * Tries to give the gateway the plugin that each channel account's platform needs. An account is
 * mapped to a package, a plugin found complete inside the runtime is left alone, and otherwise the
 * runtime's own `plugins install` command is run through Node. Installs run one after another, and
 * a failed one is logged and passed over. The one error returned is a refusal, for a runtime whose
 * version passes keyed_runtime_version but whose bundled plugin does not match.
 */
#include "vorlix/agent_runtime/channel_plugins.h"

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "proxy_env.h"
#include "vorlix/agent_runtime/runtime_config.h"
#include "vorlix/files/files.h"
#include "vorlix/json/member.h"
#include "vorlix/log/log.h"
#include "vorlix/process/run.h"

namespace vorlix::agent_runtime {

namespace {

// The installer's progress and errors, logged as they came.
constexpr std::size_t kMaxInstallerOutput = 16 * 1024 * 1024;

// The file's JSON value; null when it cannot be read or is not JSON.
json::Json read_json(const fs::path& file) {
  // At most 4 MiB (4 << 20 bytes) is asked for; a failed read and an empty result both end as
  // null.
  auto text = files::read_all_within(file, 4u << 20);
  if (!text || !*text) return nullptr;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into null.
  auto doc = json::Json::parse(**text, nullptr, false);
  if (doc.is_discarded()) return nullptr;
  return doc;
}

}  // namespace

std::optional<ChannelPlugin> channel_plugin_for(std::string_view platform) {
  if (platform == "feishu") return ChannelPlugin{"@openclaw/feishu", "feishu"};
  if (platform == "wecom") return ChannelPlugin{"@wecom/wecom-openclaw-plugin", "wecom-openclaw-plugin"};
  return std::nullopt;
}

bool runtime_provides_plugin(const fs::path& openclaw_mjs, const ChannelPlugin& plugin) {
  const fs::path root = openclaw_mjs.parent_path();
  const fs::path dir = root / "dist" / "extensions" / std::string(plugin.extension);
  auto runtime_version = json::text_member(read_json(root / "package.json"), "version");
  const auto package = read_json(dir / "package.json");
  auto name = json::text_member(package, "name");
  auto version = json::text_member(package, "version");
  auto id = json::text_member(read_json(dir / "openclaw.plugin.json"), "id");
  struct stat st {};
  const bool entry = ::stat((dir / "index.js").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The leading test of runtime_version matters: two absent versions would compare equal, and a
  // runtime without a readable version would seem to match.
  return runtime_version && name == plugin.package && version == runtime_version && id == plugin.extension && entry;
}

boost::asio::awaitable<StepStatus> ensure_channel_plugins_installed(runtime::RunTime rt, fs::path node,
                                                                    fs::path openclaw_mjs, fs::path config_file,
                                                                    std::vector<MeChannel> channels,
                                                                    std::string child_path,
                                                                    PluginInstallSettings settings) {
  // The set keeps views, not copies, so the package names must outlive the loop, as string
  // literals do.
  std::set<std::string_view> handled;
  // The state directory sits beside the config file: /a/b/config.json gives /a/b/state.
  const fs::path state_dir = (config_file.has_parent_path() ? config_file.parent_path() : fs::path("/")) / "state";
  for (const auto& account : channels) {
    auto plugin = channel_plugin_for(account.platform);
    if (!plugin) {
      log::info("[plugin_install] platform {} 无对应官方 plugin,skip", account.platform);
      continue;
    }
    // Accounts that share a platform share a package: for two feishu accounts, the second stops
    // here.
    if (!handled.insert(plugin->package).second) continue;
    if (runtime_provides_plugin(openclaw_mjs, *plugin)) {
      log::info("[plugin_install] {} supplied by verified runtime; keep frozen dependencies", plugin->package);
      continue;
    }
    const auto runtime_version =
        json::text_member(read_json(openclaw_mjs.parent_path() / "package.json"), "version");
    // Such a runtime is not added to: the whole call ends here, and later accounts are not looked
    // at.
    if (runtime_version && keyed_runtime_version(*runtime_version)) {
      co_return step_fail(StepErrc::refused,
                          fmt::format("frozen runtime is missing matching bundled channel plugin {}", plugin->package));
    }
    // The plugin of the runtime's own release, never whatever is newest; nothing forced
    // over what is installed.
    std::string spec(plugin->package);
    if (runtime_version) spec += "@" + *runtime_version;
    log::info("[plugin_install] ensure {} (channels.{}, config={})", spec, account.platform, config_file.string());
    auto cmd = process::command(node.string());
    cmd.arg(openclaw_mjs.string()).arg("plugins").arg("install").arg(spec);
    cmd.env("PATH", child_path).env("OPENCLAW_CONFIG_PATH", config_file.string()).env("OPENCLAW_STATE_DIR", state_dir.string());
    detail::remove_proxy_env(cmd);
    // With no input to read, the installer cannot sit waiting for an answer.
    cmd.stdin_(process::Stdio::null);
    // Arguments are made before the co_await: g++ 12 copies temporaries inside it bitwise.
    const runtime::TimeLimit limit = settings.installer_limit;
    const std::optional<boost::asio::any_io_executor> reaper = rt.blocking;
    auto ran = co_await process::run_captured(rt.io, std::move(cmd), limit, kMaxInstallerOutput, reaper);
    if (!ran) {
      log::warn("[plugin_install] {} spawn failed: {} — skip", spec, ran.error().message);
      continue;
    }
    for (const auto* text : {&ran->output.stdout_text, &ran->output.stderr_text}) {
      if (!text->empty()) log::warn("[plugin_install] {}", *text);
    }
    if (ran->output.success() && !ran->timed_out) {
      log::info("[plugin_install] {} ok", spec);
    } else {
      std::string code = "None";
      // A run ended by a signal or by the time limit has no useful exit code and is logged as
      // None; a plain exit with 1 gives Some(1).
      if (!ran->output.signal && !ran->timed_out) code = fmt::format("Some({})", ran->output.exit_code);
      log::warn("[plugin_install] {} exit={} — channels.{} 可能不工作", spec, code, account.platform);
    }
  }
  // Success means only that nothing was refused; installer failures show in the log alone.
  co_return StepStatus{};
}

}  // namespace vorlix::agent_runtime
