#pragma once
// The gateway's configuration file, openclaw.json: built before every start from the
// gateway token, the cloud's agents and channels and the organisation's default model,
// and its agents block refreshed while the gateway runs.
//
// Runtimes of the keyed agent layout (2026.10 and later, or any runtime that declares
// the keyed agent schema) get the agents as "entries" keyed by id, one default owner for
// every surface, and automatic channel bindings; older ones get the list form.
//
//   auto doc = build_runtime_config(token, allow, agents_block, channels_block, llm, version, mjs);
//   files::write_in_place(config_file, serialize_config(*doc));

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlix/agent_runtime/provision.h"
#include "vorlix/agent_runtime/step_error.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

// The gateway object carries "bind": "loopback": the gateway reads its listening address
// only from its configuration, and listens on every address without it.
//
// Objects keep their keys in byte order, as the file is written.
using ConfigDoc = nlohmann::json;

struct EnterpriseDefaultLlm {
  std::string provider;
  std::string model;
};

// The app's web-view origins the gateway's control panel admits.
inline constexpr std::string_view kWebViewOrigins[] = {"vorlix://localhost", "http://vorlix.localhost",
                                                       "https://vorlix.localhost"};
inline constexpr char kLlmProxyPlugin[] = "vorlix-llm-proxy";
inline constexpr char kFallbackModel[] = "openai/gpt-6-astra";

// The plugin a channel platform needs: "wecom" → "wecom-openclaw-plugin", "feishu" →
// "feishu", others none.
std::optional<std::string_view> channel_plugin_manifest_id(std::string_view platform);

// The plugin allow list: the LLM proxy, then each channel platform's plugin once, in
// the order the platforms first appear.
std::vector<std::string> plugin_allow_list(const std::optional<std::vector<MeChannel>>& channels);

// Whether the runtime reads the keyed agent layout: its version (the checkout's
// package.json version for "dev") is 2026.10 or later, or its package.json declares the
// keyed agent schema.
// The version rule alone: leading "v"s dropped, major.minor at least 2026.10.
bool keyed_runtime_version(std::string_view version);

StepResult<bool> runtime_uses_keyed_agents(std::string_view version, const fs::path& openclaw_mjs);

// The agents block in list form; nothing without agents.
std::optional<ConfigDoc> build_agents_config_block(const fs::path& agents_home,
                                                   const std::optional<MeAgentsResponse>& agents);
// The channels block keyed by platform; nothing without channel accounts.
std::optional<ConfigDoc> build_channels_config_block(const std::optional<MeChannelsResponse>& channels);

StepResult<ConfigDoc> build_runtime_config(const std::string& gateway_token, std::vector<std::string> plugin_allow,
                                           std::optional<ConfigDoc> agents_block,
                                           std::optional<ConfigDoc> channels_block,
                                           const std::optional<EnterpriseDefaultLlm>& default_llm,
                                           std::string_view runtime_version, const fs::path& openclaw_mjs);

// Turns the list form into the keyed form on a keyed runtime (in place; on failure the
// document may be half changed, so callers work on a copy).
StepStatus adapt_agent_config_with_previous_owner(ConfigDoc& doc, std::string_view runtime_version,
                                                  const fs::path& openclaw_mjs,
                                                  const std::optional<std::string>& previous_owner);

// Points a surface at an agent of the roster: absent or null → the owner; a roster id
// stays; the previous owner is replaced when allowed; anything else is an error.
StepStatus reconcile_owner(ConfigDoc& surface, const std::vector<std::string>& roster, const std::string& owner,
                           const std::optional<std::string>& previous_owner, bool may_replace_previous);

// Replaces the agents block of a document read from disk, keeping its owners where the
// roster allows; on failure the document is unchanged.
StepStatus reload_agent_config(ConfigDoc& doc, ConfigDoc new_agents_block);

// The plugins the document names for the gateway itself (its "plugins" entries and the
// model providers) that the installed runtime does not carry (no
// dist/extensions/<id>/openclaw.plugin.json beside `openclaw_mjs`) are switched off
// ("enabled": false): the gateway would otherwise try to install each from the network
// at every start, a minute and more, and a failure offline. Channel plugins are
// channel_plugins.h's. Returns the ids switched off. Reads the runtime directory.
std::vector<std::string> disable_plugins_not_carried(ConfigDoc& doc, const fs::path& openclaw_mjs);

// The file's text: two-space indentation, keys in byte order, no line feed at the end.
std::string serialize_config(const ConfigDoc& doc);

}  // namespace vorlix::agent_runtime
