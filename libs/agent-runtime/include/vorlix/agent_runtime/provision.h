#pragma once
// What the cloud provisions for the signed-in user's gateway: the agents the user may
// run (each with a workspace directory of markdown files and its private skills) and the
// messaging-channel accounts bound to them.
//
// Replies are read strictly: a listed key given twice, a missing required key, a null
// where a value is needed or a wrong type rejects the whole reply; unknown keys are
// ignored. The cloud is optional: a reply that cannot be had is logged and skipped, so
// the gateway still starts with what is on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/step_error.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

struct AgentWorkspace {
  std::optional<std::string> soul_md;
  std::optional<std::string> agents_md;
  std::optional<std::string> identity_md;
  std::optional<std::string> user_md;
  std::optional<std::string> tools_md;
  std::optional<std::string> bootstrap_md;
  std::optional<std::string> heartbeat_md;
};

struct PrivateSkillRef {
  std::string slug;
  std::optional<std::string> sha256;
  std::string archive_url;
};

std::string default_granted_via();      // "unknown"
std::string default_connection_mode();  // "websocket"
std::string default_access_policy();    // "whitelist"

struct MeAgent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> emoji;
  std::optional<std::string> color;
  std::optional<std::string> vibe;
  AgentWorkspace workspace;
  json::Json config;  // any JSON value; null when absent
  std::optional<std::string> source;
  std::string granted_via = default_granted_via();
  std::vector<PrivateSkillRef> private_skills;
};

struct MeAgentsResponse {
  std::optional<std::string> default_agent;  // the key "default"
  std::vector<MeAgent> agents;
};

struct MeChannel {
  std::string id;
  std::string platform;
  std::string account_id;
  std::string app_secret;
  std::optional<std::string> agent_id;
  std::optional<std::string> display_name;
  std::optional<std::string> verification_token;
  std::optional<std::string> encrypt_key;
  std::string connection_mode = default_connection_mode();
  bool is_default = false;
  std::string access_policy = default_access_policy();
  std::vector<std::string> allow_list;
};

struct MeChannelsResponse {
  std::vector<MeChannel> channels;
};

// The reply bodies, or the reader's text ("missing field `workspace`", "duplicate field
// `id`", "invalid type: null, expected a string", ...) as a bad_reply error.
StepResult<MeAgentsResponse> parse_me_agents(std::string_view body);
StepResult<MeChannelsResponse> parse_me_channels(std::string_view body);

// <user root>/openclaw-agents.
fs::path default_agents_home(const fs::path& user_root);

// Whether an agent id can name its workspace: one plain path element (not empty, not
// "." or "..", no "/" and no NUL).
bool valid_agent_id(std::string_view id);

// Writes the file unless it already holds exactly `text` ("write <path>" on failure).
StepStatus write_if_changed(const fs::path& file, std::string_view text);

// The agent's workspace under `agents_home`: the markdown texts the cloud sent, the
// identity text (generated when the cloud sent none) and the tools text with this
// device's section. Files the cloud stopped sending are left in place.
StepStatus write_agent_workspace(const fs::path& agents_home, const MeAgent& agent);

// The tools text of a workspace: the cloud's text, then this device's section.
std::string tools_text(const std::optional<std::string>& tools_md);
// The identity text of an agent that came without one.
std::string generated_identity(const MeAgent& agent);

// Fetches the user's agents, writes each workspace and installs each agent's private
// skills into its "skills" directory. Nothing when the token is blank or the reply
// cannot be had; an error only when the agents home cannot be made.
boost::asio::awaitable<StepResult<std::optional<MeAgentsResponse>>> sync_user_agents(
    runtime::RunTime rt, cloud_client::Endpoint core, std::string jwt, std::optional<std::string> enterprise_id,
    fs::path agents_home);

// Fetches the user's messaging-channel accounts, in the cloud's order.
boost::asio::awaitable<StepResult<std::optional<std::vector<MeChannel>>>> sync_user_channels(
    runtime::RunTime rt, cloud_client::Endpoint core, std::string jwt, std::optional<std::string> enterprise_id);

}  // namespace vorlix::agent_runtime
