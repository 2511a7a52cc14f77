#pragma once
// The gateway plugins the user's messaging channels need: used as the runtime provides
// them when they match it, else installed by the runtime's own installer, at the
// runtime's version. A runtime of the frozen generation (2026.10 and later) must bring
// its channel plugins itself.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/provision.h"
#include "vorlix/agent_runtime/step_error.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

struct ChannelPlugin {
  std::string_view package;    // "@openclaw/feishu"
  std::string_view extension;  // the directory under dist/extensions, also the plugin id
};

// "feishu" and "wecom" have plugins; other platforms none.
std::optional<ChannelPlugin> channel_plugin_for(std::string_view platform);

// Whether the runtime beside `openclaw_mjs` provides `plugin` in the form it was built
// with: package name, the runtime's own version, manifest id and entry file all match.
bool runtime_provides_plugin(const fs::path& openclaw_mjs, const ChannelPlugin& plugin);

struct PluginInstallSettings {
  // One installer run at most this long; then its process group is killed.
  std::chrono::milliseconds installer_limit{std::chrono::minutes(10)};
};

// Once per plugin of the channels' platforms, in the order they first appear. Fails only
// for a frozen runtime that lacks a matching plugin ("frozen runtime is missing matching
// bundled channel plugin <package>"); installer failures are logged.
boost::asio::awaitable<StepStatus> ensure_channel_plugins_installed(runtime::RunTime rt, fs::path node,
                                                                    fs::path openclaw_mjs, fs::path config_file,
                                                                    std::vector<MeChannel> channels,
                                                                    std::string child_path,
                                                                    PluginInstallSettings settings = {});

}  // namespace vorlix::agent_runtime
