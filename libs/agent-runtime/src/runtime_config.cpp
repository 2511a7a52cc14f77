/*
 * Builds the gateway's JSON configuration from the cloud's agent and channel records and converts
 * it for runtimes that key their agents by id. The block builders produce the `agents` and
 * `channels` parts, and build_runtime_config joins them with the fixed parts. The adaptation then
 * turns `/agents/list` into `/agents/entries` and gives agent surfaces, talk and channel bindings
 * an owner from the roster. The version, or else the schema number in package.json, decides
 * whether that layout applies. The adaptation edits its document in place and may leave it half
 * converted on failure, so reload_agent_config works on a copy.
 */
#include "vorlix/agent_runtime/runtime_config.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "vorlix/files/files.h"
#include "vorlix/log/log.h"
#include "vorlix/text/utf8.h"
#include "vorlix/text/white_space.h"

namespace vorlix::agent_runtime {

namespace {

// The first agent schema of the runtime's package.json with the keyed agent layout
// (2026.9.6 declares it and accepts only that layout).
constexpr unsigned kKeyedAgentSchema = 23;
constexpr char kDeepseekBase[] = "https://api.deepseek.com/v1";
// The entries under `/agents/defaults` that carry an `agentId`. reload_agent_config spells out the
// same names in the list it carries over, so a new surface belongs in both.
constexpr std::string_view kSurfaces[] = {"systemAgent", "heartbeat", "authInheritance", "sessionStore"};
// The keys of a cloud agent's `config` that may reach its entry. `workspace` and `default` are
// among them, so a config can override what the record itself gave. `systemPromptOverride` is
// copied too, but read_roster refuses it for a keyed runtime.
constexpr std::string_view kCopiedAgentKeys[] = {
    "workspace",      "default",          "systemPromptOverride", "agentDir",    "model",           "verboseDefault",
    "thinkingDefault", "fastModeDefault", "reasoningDefault",     "skills",      "contextTokens",   "contextLimits",
    "subagents",      "sandbox",          "runtime",              "toolProgressDetail", "params",   "tools"};

StepError config_error(std::string text) { return step_error(StepErrc::config, std::move(text)); }
std::unexpected<StepError> config_fail(std::string text) { return std::unexpected(config_error(std::move(text))); }

// An unsigned 32-bit decimal, a leading "+" allowed.
std::optional<unsigned> parse_u32(std::string_view text) {
  // Only one plus sign is taken off; from_chars accepts none for an unsigned value, so "++5"
  // fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit: "10-beta" stops early and 4294967296 is out of range,
  // and both give no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Compares only the first two parts. "v2026.10.2" gives 2026 and 10 and is keyed, "2027" is keyed
// without a minor, and "2026.9.6" is not, which leaves it to the schema check. A part that does
// not parse never makes a version keyed: "2026.10-beta" has no minor here.
bool keyed_runtime_version(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  const auto dot = version.find('.');
  // Without a dot, substr takes the whole text as the major number.
  const unsigned major = parse_u32(version.substr(0, dot)).value_or(0);
  std::optional<unsigned> minor;
  if (dot != std::string_view::npos) {
    auto rest = version.substr(dot + 1);
    minor = parse_u32(rest.substr(0, rest.find('.')));
  }
  return major > 2026 || (major == 2026 && minor && *minor >= 10);
}

namespace {

// The runtime's package.json next to its openclaw.mjs, when it reads as JSON.
std::optional<nlohmann::json> package_json(const fs::path& openclaw_mjs) {
  // Reads within a limit of 4 MiB (4 << 20 = 4194304 bytes). A failed read and a read that yields
  // no text both count as no package.
  auto text = files::read_all_within(openclaw_mjs.parent_path() / "package.json", 4u << 20);
  if (!text || !*text) return std::nullopt;
  // With exceptions turned off, a syntax error comes back as a discarded value.
  auto doc = nlohmann::json::parse(**text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// An absent package or a missing step on the path counts as not keyed. The number must be a
// non-negative integer: 23 passes, while 22, 23.0 and "23" do not.
bool declares_keyed_schema(const std::optional<nlohmann::json>& package) {
  if (!package) return false;
  const auto ptr = nlohmann::json::json_pointer("/openclaw/schemaVersions/agent");
  if (!package->contains(ptr)) return false;
  const auto& v = package->at(ptr);
  return v.is_number_unsigned() && v.get<std::uint64_t>() >= kKeyedAgentSchema;
}

// `key` of `parent` as an object, inserted empty when absent; `error` when it is another kind.
StepResult<ConfigDoc*> object_at(ConfigDoc& parent, const char* key, const char* error) {
  // operator[] inserts null for an absent key, so absent and explicit null are treated alike.
  // `parent` must be an object or null, since nlohmann throws for other kinds. The returned
  // pointer leads into `parent` and is good only while that value stays in place.
  auto& v = parent[key];
  if (v.is_null()) v = ConfigDoc::object();
  if (!v.is_object()) return config_fail(error);
  return &v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Refuses "+-5", which would otherwise read as -5 once the plus sign is gone; plain "-5" is
  // accepted.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string model_reference(const std::optional<EnterpriseDefaultLlm>& llm) {
  return llm ? fmt::format("{}/{}", llm->provider, llm->model) : std::string(kFallbackModel);
}

ConfigDoc deepseek_model(const char* id, const char* name, bool reasoning, std::uint64_t window) {
  // The one-string brace list for `input` becomes the array ["text"], not a string.
  ConfigDoc m = {{"id", id}, {"name", name}, {"input", {"text"}}, {"contextWindow", window}};
  // Written only when true, so the other models have no `reasoning` key.
  if (reasoning) m["reasoning"] = true;
  return m;
}

}  // namespace

// Platforms other than these two add nothing to the plugin allow list, though
// build_channels_config_block still writes a block for them.
std::optional<std::string_view> channel_plugin_manifest_id(std::string_view platform) {
  if (platform == "wecom") return "wecom-openclaw-plugin";
  if (platform == "feishu") return "feishu";
  return std::nullopt;
}

// The proxy plugin comes first and is present even without channels. Plugins follow in order of
// first appearance and once each: two feishu accounts add one "feishu".
std::vector<std::string> plugin_allow_list(const std::optional<std::vector<MeChannel>>& channels) {
  std::vector<std::string> allow{kLlmProxyPlugin};
  if (!channels) return allow;
  for (const auto& c : *channels) {
    auto id = channel_plugin_manifest_id(c.platform);
    if (id && std::find(allow.begin(), allow.end(), *id) == allow.end()) allow.emplace_back(*id);
  }
  return allow;
}

// Tries the version first and reads package.json only if that does not settle it. A "dev" runtime
// has no number of its own, so its package must supply one, and failing that is an error. For any
// other version an unreadable package simply means the list layout.
StepResult<bool> runtime_uses_keyed_agents(std::string_view version, const fs::path& openclaw_mjs) {
  std::optional<nlohmann::json> package;
  std::string effective(version);
  if (version == "dev") {
    package = package_json(openclaw_mjs);
    // The object check comes first because indexing an array or a scalar by key would throw.
    if (!package || !package->is_object() || !package->contains("version") || !(*package)["version"].is_string()) {
      return config_fail("dev runtime package version is required for agent config");
    }
    effective = (*package)["version"].get<std::string>();
  }
  if (keyed_runtime_version(effective)) return true;
  // For "dev" the package is already loaded and is not read again. "2026.9.6" gets here and is
  // keyed when its package declares schema 23 or higher.
  if (!package) package = package_json(openclaw_mjs);
  return declares_keyed_schema(package);
}

// No reply and an empty agent list both give no block, so the configuration has no `/agents/list`
// and the adaptation has nothing to convert.
std::optional<ConfigDoc> build_agents_config_block(const fs::path& agents_home,
                                                   const std::optional<MeAgentsResponse>& agents) {
  if (!agents || agents->agents.empty()) return std::nullopt;
  ConfigDoc list = ConfigDoc::array();
  for (const auto& a : agents->agents) {
    // A path need not be valid UTF-8 while JSON text must be, hence the lossy conversion of the
    // workspace.
    ConfigDoc entry = {{"id", a.id},
                       {"name", a.name},
                       {"workspace", text::utf8_lossy((agents_home / a.id).string())}};
    // A default that matches no agent marks none. On a keyed runtime read_roster then accepts the
    // list only if it has a single agent.
    if (agents->default_agent && *agents->default_agent == a.id) entry["default"] = true;
    if (a.config.is_object()) {
      // Keys in byte order, as a sorted map walks them.
      const ConfigDoc config(a.config);
      for (const auto& [key, value] : config.items()) {
        // The record's own id and name win, and the config's are passed over without a warning.
        if (key == "id" || key == "name") continue;
        if (std::find(std::begin(kCopiedAgentKeys), std::end(kCopiedAgentKeys), key) == std::end(kCopiedAgentKeys)) {
          log::warn("[agent_sync] skip unknown AgentEntry key: {} (server payload 漂移?)", key);
          continue;
        }
        // Replaces a value set above when the key is the same, as with `workspace`.
        entry[key] = value;
      }
    }
    list.push_back(std::move(entry));
  }
  return ConfigDoc{{"defaults", {{"skipOptionalBootstrapFiles", {"SOUL.md", "USER.md", "HEARTBEAT.md", "IDENTITY.md"}}}},
                   {"list", std::move(list)}};
}

// Makes one block per platform with its accounts inside. The map orders platforms by name, so the
// output does not depend on the order in which platforms appear in the reply. The groups hold
// pointers into `channels`, which outlives them.
std::optional<ConfigDoc> build_channels_config_block(const std::optional<MeChannelsResponse>& channels) {
  if (!channels || channels->channels.empty()) return std::nullopt;
  std::map<std::string, std::vector<const MeChannel*>> groups;
  for (const auto& c : channels->channels) groups[c.platform].push_back(&c);
  ConfigDoc block = ConfigDoc::object();
  for (const auto& [platform, accounts] : groups) {
    // Mode and policy are settings of the whole platform, so the first account with a non-empty
    // value decides for all: accounts with "", "webhook" and "websocket" give "webhook".
    std::string mode = "websocket";
    for (const auto* a : accounts) {
      if (!a->connection_mode.empty()) {
        mode = a->connection_mode;
        break;
      }
    }
    std::string policy = "whitelist";
    for (const auto* a : accounts) {
      if (!a->access_policy.empty()) {
        policy = a->access_policy;
        break;
      }
    }
    // The first account marked as default wins, otherwise the first in the reply. front() is valid
    // because a group exists only once an account was put into it.
    std::string default_account = accounts.front()->account_id;
    for (const auto* a : accounts) {
      if (a->is_default) {
        default_account = a->account_id;
        break;
      }
    }
    ConfigDoc objects = ConfigDoc::object();
    // Merges the lists of all the platform's accounts, sorted and without repeats: ["b","a"] and
    // ["a"] give ["a","b"].
    std::set<std::string> allow;
    for (const auto* a : accounts) {
      ConfigDoc account;
      // Each platform names the same two credentials differently; an unknown one gets the generic
      // names and a warning.
      if (platform == "wecom") {
        account = {{"corpId", a->account_id}, {"corpSecret", a->app_secret}};
        if (a->agent_id && !a->agent_id->empty()) {
          // Written as a number when the whole text is one, so "1000002" becomes 1000002, while
          // "app-1" stays a string.
          if (auto n = parse_i64(*a->agent_id)) {
            account["agentId"] = *n;
          } else {
            account["agentId"] = *a->agent_id;
          }
        }
      } else if (platform == "feishu") {
        account = {{"appId", a->account_id}, {"appSecret", a->app_secret}};
      } else if (platform == "dingtalk") {
        account = {{"appKey", a->account_id}, {"appSecret", a->app_secret}};
        if (a->agent_id && !a->agent_id->empty()) account["robotCode"] = *a->agent_id;
      } else {
        account = {{"accountId", a->account_id}, {"appSecret", a->app_secret}};
        log::warn("[channels] unknown platform '{}',透传 raw account_id/app_secret", platform);
      }
      if (a->verification_token && !a->verification_token->empty()) account["verificationToken"] = *a->verification_token;
      if (a->encrypt_key && !a->encrypt_key->empty()) account["encryptKey"] = *a->encrypt_key;
      // Accounts are keyed by id, so a second one with the same id replaces the first, although
      // both allow lists are merged.
      objects[a->account_id] = std::move(account);
      allow.insert(a->allow_list.begin(), a->allow_list.end());
    }
    // A closed platform keeps its block and accounts and is only marked as not enabled.
    ConfigDoc p = {{"enabled", policy != "closed"},
                   {"domain", platform},
                   {"connectionMode", mode},
                   {"defaultAccount", default_account},
                   {"accounts", std::move(objects)}};
    // The platform's chosen policy decides here; a different policy on a later account has no
    // effect.
    if (policy == "all-enterprise") {
      p["allowFrom"] = {"*"};
    } else if (policy == "whitelist" && !allow.empty()) {
      p["allowFrom"] = ConfigDoc(allow);
    }
    block[platform] = std::move(p);
  }
  return block;
}

// Puts the whole document together and returns it only when each step succeeds. The fixed part is
// written first in the older form, and a keyed runtime then gets its changes on top. The blocks
// must be in place before the adaptation at the end, which reads the agent list and the channel
// names from the document.
StepResult<ConfigDoc> build_runtime_config(const std::string& gateway_token, std::vector<std::string> plugin_allow,
                                           std::optional<ConfigDoc> agents_block,
                                           std::optional<ConfigDoc> channels_block,
                                           const std::optional<EnterpriseDefaultLlm>& default_llm,
                                           std::string_view runtime_version, const fs::path& openclaw_mjs) {
  ConfigDoc origins = ConfigDoc::array();
  for (auto o : kWebViewOrigins) origins.push_back(o);
  ConfigDoc doc = {
      {"gateway",
       {{"mode", "local"},
        // The gateway listens on every address unless told otherwise here.
        {"bind", "loopback"},
        {"auth", {{"token", gateway_token}}},
        {"controlUi", {{"allowedOrigins", origins}, {"allowInsecureAuth", true}, {"dangerouslyDisableDeviceAuth", true}}}}},
      {"plugins", {{"entries", {{kLlmProxyPlugin, {{"enabled", true}}}}}, {"allow", std::move(plugin_allow)}}},
      {"models",
       {{"providers",
         {{"deepseek",
           {{"api", "openai-completions"},
            {"baseUrl", kDeepseekBase},
            {"models", {deepseek_model("deepseek-v4-pro", "DeepSeek V4 Pro", true, 1000000),
                        deepseek_model("deepseek-v4-flash", "DeepSeek V4 Flash", true, 1000000),
                        deepseek_model("deepseek-chat", "DeepSeek Chat", false, 131072),
                        deepseek_model("deepseek-reasoner", "DeepSeek Reasoner", true, 131072)}}}}}}}},
  };
  // Without a block the key stays absent instead of becoming null.
  if (agents_block) doc["agents"] = std::move(*agents_block);
  if (channels_block) doc["channels"] = std::move(*channels_block);

  auto keyed = runtime_uses_keyed_agents(runtime_version, openclaw_mjs);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  if (*keyed) {
    // The two switches set in the literal above remain only for a runtime that is not keyed.
    auto& ui = doc["gateway"]["controlUi"];
    ui.erase("allowInsecureAuth");
    ui.erase("dangerouslyDisableDeviceAuth");
    // This runtime fingerprints its whole configuration to tell whether its start-up
    // state migrations (a full state database repair among them) are due, and runs them
    // whenever the fingerprint differs from its last start's. With this start's token in
    // the file every start differed and paid seconds of CPU for it; the token reaches the
    // gateway in OPENCLAW_GATEWAY_TOKEN, which a token-mode gateway requires, so the file
    // stays the same from one start to the next and holds no secret of the gateway.
    doc["gateway"]["auth"] = {{"mode", "token"}};
    // Creates `agents` and `defaults` when no agents block was given, so the primary model is set
    // even without a roster.
    auto agents = object_at(doc, "agents", "agents must be an object");
    if (!agents) return std::unexpected(std::move(agents.error()));
    auto defaults = object_at(**agents, "defaults", "agents defaults must be an object");
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    (**defaults)["model"] = {{"primary", model_reference(default_llm)}};
    doc["meta"] = {{"migrations", {{"utilityModelSeparation", true}}}};
  }
  // A new document has no earlier owner to replace, hence nullopt. The call returns at once when
  // the runtime is not keyed.
  if (auto adapted = adapt_agent_config_with_previous_owner(doc, runtime_version, openclaw_mjs, std::nullopt); !adapted) {
    return std::unexpected(std::move(adapted.error()));
  }
  return doc;
}

// Makes `surface` name an agent of the roster. A missing or null `agentId` gets the owner, a
// roster member is kept, and the previous owner is replaced only where the caller allows it. With
// roster a and b, owner a and previous owner c, "c" becomes "a" and "d" is an error. `surface`
// must be an object or null, because a key is inserted into it.
StepStatus reconcile_owner(ConfigDoc& surface, const std::vector<std::string>& roster, const std::string& owner,
                           const std::optional<std::string>& previous_owner, bool may_replace_previous) {
  auto it = surface.find("agentId");
  if (it == surface.end() || it->is_null()) {
    surface["agentId"] = owner;
    return {};
  }
  if (it->is_string()) {
    const auto& id = it->get_ref<const std::string&>();
    if (std::find(roster.begin(), roster.end(), id) != roster.end()) return {};
    if (may_replace_previous && previous_owner && id == *previous_owner) {
      *it = owner;
      return {};
    }
  }
  // Also reached for an `agentId` that is neither a string nor null.
  return config_fail("agent owner reference is not in the authorized roster");
}

namespace {

// The authorized roster of a runtime that keys its agents: each agent's entry by id, the
// ids in byte order, and the owner of what names no agent.
struct Roster {
  ConfigDoc entries = ConfigDoc::object();
  std::vector<std::string> ids;
  std::string owner;
};

// Checks the list and splits it into entries, ids and owner. It works on copies, so the document
// is unchanged when the roster is refused.
StepResult<Roster> read_roster(const ConfigDoc& list) {
  if (list.empty()) return config_fail("empty authorized roster cannot provide a runtime owner");
  Roster roster;
  std::optional<std::string> found_default;
  for (const auto& item : list) {
    if (!item.is_object()) return config_fail("agent roster entry must be an object");
    ConfigDoc rest = item;
    // Taken out before the erase, because in the keyed layout the id is the entry's key and no
    // longer a member of it.
    const ConfigDoc id_value = rest.contains("id") ? rest["id"] : ConfigDoc();
    rest.erase("id");
    // Trimming serves only the test for a blank id; " a " is accepted and keeps its spaces.
    if (!id_value.is_string() || text::trim(id_value.get_ref<const std::string&>()).empty()) {
      return config_fail("agent roster id is required");
    }
    const std::string id = id_value.get<std::string>();
    // The flag is removed whatever it holds, since the owner takes its place. Only the boolean
    // true marks a default: "true" or 1 counts as unmarked.
    if (rest.contains("default")) {
      const bool is_default = rest["default"].is_boolean() && rest["default"].get<bool>();
      rest.erase("default");
      if (is_default && found_default) return config_fail("agent roster has multiple default owners");
      if (is_default) found_default = id;
    }
    if (rest.contains("systemPromptOverride")) {
      return config_fail("systemPromptOverride is retired; migrate the authored prompt to Core SOUL.md before upgrading");
    }
    if (roster.entries.contains(id)) return config_fail("agent roster contains duplicate ids");
    roster.entries[id] = std::move(rest);
    roster.ids.push_back(id);
  }
  // A marked default wins and a lone agent needs no mark. Two or more without one are refused,
  // because picking one would be a guess.
  if (found_default) {
    roster.owner = *found_default;
  } else if (roster.ids.size() == 1) {
    roster.owner = roster.ids.front();
  } else {
    return config_fail("multi-agent roster requires an explicit default owner from Core");
  }
  std::sort(roster.ids.begin(), roster.ids.end());
  return roster;
}

// Every agent surface's default and the talk surface name an agent of the roster.
StepStatus reconcile_surfaces(ConfigDoc& doc, const Roster& roster, const std::optional<std::string>& previous_owner) {
  auto defaults = object_at(doc["agents"], "defaults", "agents defaults must be an object");
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  // Surfaces that do not exist yet are created, so after success each of them has an `agentId`.
  for (auto name : kSurfaces) {
    auto surface = object_at(**defaults, std::string(name).c_str(), "agent surface defaults must be an object");
    if (!surface) return std::unexpected(std::move(surface.error()));
    if (auto r = reconcile_owner(**surface, roster.ids, roster.owner, previous_owner, true); !r) return r;
  }
  if (!doc.is_object()) return config_fail("config must be an object");
  // `talk` sits at the top level of the document, not under `agents`, but follows the same owner
  // rule.
  auto talk = object_at(doc, "talk", "talk config must be an object");
  if (!talk) return std::unexpected(std::move(talk.error()));
  return reconcile_owner(**talk, roster.ids, roster.owner, previous_owner, true);
}

// Every channel binding names an agent of the roster, and every configured channel has
// one: a channel without its own binding goes to the owner.
StepStatus bind_channels(ConfigDoc& doc, const Roster& roster, const std::optional<std::string>& previous_owner) {
  std::vector<std::string> channel_ids;  // in byte order, as the sorted map keeps them
  if (auto it = doc.find("channels"); it != doc.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // These two keys sit beside the channels but hold settings, so they get no binding.
      if (key != "defaults" && key != "modelByChannel") channel_ids.push_back(key);
    }
  }
  // Leaves an empty array behind even when no channel is configured.
  auto& bindings = doc["bindings"];
  if (bindings.is_null()) bindings = ConfigDoc::array();
  if (!bindings.is_array()) return config_fail("channel bindings must be an array");
  for (auto& binding : bindings) {
    if (!binding.is_object()) return config_fail("channel binding must be an object");
    const auto match = binding.find("match");
    // Recognises the exact shape that the end of this function writes: two members, with a match
    // on one channel and account "*". Only such a binding may move from the previous owner to the
    // new one. One with a particular account or an extra member must already name a roster agent,
    // or the whole adaptation fails.
    const bool automatic = binding.size() == 2 && match != binding.end() && match->is_object() && match->size() == 2 &&
                           match->contains("channel") && (*match)["channel"].is_string() && match->contains("accountId") &&
                           (*match)["accountId"] == "*";
    if (auto r = reconcile_owner(binding, roster.ids, roster.owner, previous_owner, automatic); !r) return r;
  }
  const auto channel_ptr = ConfigDoc::json_pointer("/match/channel");
  for (const auto& id : channel_ids) {
    // Any binding for the channel counts, even one limited to a single account. Then no catch-all
    // binding is added.
    const bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const ConfigDoc& b) {
      return b.contains(channel_ptr) && b.at(channel_ptr) == id;
    });
    if (!bound) bindings.push_back({{"agentId", roster.owner}, {"match", {{"channel", id}, {"accountId", "*"}}}});
  }
  return {};
}

}  // namespace

// Converts the list layout in place. The document is left alone when the runtime is not keyed or
// there is no agent list, so a second call on a converted document changes nothing. After an error
// the document may be partly converted, and the caller must not go on using it.
StepStatus adapt_agent_config_with_previous_owner(ConfigDoc& doc, std::string_view runtime_version,
                                                  const fs::path& openclaw_mjs,
                                                  const std::optional<std::string>& previous_owner) {
  auto keyed = runtime_uses_keyed_agents(runtime_version, openclaw_mjs);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  if (!*keyed) return {};
  const auto list_ptr = ConfigDoc::json_pointer("/agents/list");
  if (!doc.is_object() || !doc.contains(list_ptr) || !doc.at(list_ptr).is_array()) return {};
  auto roster = read_roster(doc.at(list_ptr));
  if (!roster) return std::unexpected(std::move(roster.error()));

  auto& agents = doc["agents"];
  if (!agents.is_object()) return config_fail("agents config missing");
  // The roster already holds copies of the entries, so the list can go; a keyed runtime accepts
  // only `entries`.
  agents.erase("list");
  // Written from two agents upwards; a single agent gets no `ownership` key.
  if (roster->ids.size() >= 2) agents["ownership"] = "explicit";
  agents["entries"] = std::move(roster->entries);

  if (auto r = reconcile_surfaces(doc, *roster, previous_owner); !r) return r;
  return bind_channels(doc, *roster, previous_owner);
}

// Replaces the agents block of an existing configuration. The layout is told from the document
// itself, not from a version. Everything that can fail is done on a copy, so after an error `doc`
// is as it was.
StepStatus reload_agent_config(ConfigDoc& doc, ConfigDoc new_agents_block) {
  const bool keyed = doc.is_object() && doc.contains(ConfigDoc::json_pointer("/agents/entries"));
  std::optional<std::string> previous_owner;
  // Read before the block is replaced, because the old owner is recorded only there. The
  // adaptation needs it to tell a reference to the former owner from one to an unknown agent.
  if (const auto ptr = ConfigDoc::json_pointer("/agents/defaults/systemAgent/agentId");
      doc.is_object() && doc.contains(ptr) && doc.at(ptr).is_string()) {
    previous_owner = doc.at(ptr).get<std::string>();
  }
  if (keyed) {
    if (!new_agents_block.is_object()) return config_fail("agents must be an object");
    auto defaults = object_at(new_agents_block, "defaults", "agents defaults must be an object");
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    // Carries these settings over unless the new block has its own, since they would vanish with
    // the old block. A surface copied with the previous owner's id is kept if that agent is still
    // in the roster, and otherwise moves to the new owner.
    for (std::string_view name : {"systemAgent", "heartbeat", "authInheritance", "sessionStore", "model", "utilityModel"}) {
      const auto ptr = ConfigDoc::json_pointer("/agents/defaults/" + std::string(name));
      if (doc.contains(ptr) && !(*defaults)->contains(name)) (**defaults)[std::string(name)] = doc.at(ptr);
    }
  }
  ConfigDoc copy = doc;
  if (!copy.is_object()) return config_fail("config must be an object");
  copy["agents"] = std::move(new_agents_block);
  // The version passed below satisfies keyed_runtime_version by itself (2026 and 10), so
  // package.json is not read and the empty path is not used.
  if (keyed) {
    // Any keyed version: the document is already in the keyed layout.
    if (auto r = adapt_agent_config_with_previous_owner(copy, "2026.10.2", fs::path(), previous_owner); !r) return r;
  }
  doc = std::move(copy);
  return {};
}

// Turns off the plugins that the configuration names but the runtime does not ship, and returns
// their ids in byte order. A plugin counts as shipped when its openclaw.plugin.json exists under
// dist/extensions next to openclaw.mjs.
std::vector<std::string> disable_plugins_not_carried(ConfigDoc& doc, const fs::path& openclaw_mjs) {
  // The ids are collected in full before `doc` is changed; the set merges a name found among both
  // plugins and providers.
  std::set<std::string> named;
  auto collect_keys = [&named](const ConfigDoc* object, bool only_enabled) {
    if (!object || !object->is_object()) return;
    for (const auto& [id, value] : object->items()) {
      // Only an explicit `enabled: false` counts as off; an entry without the key counts as on.
      // Providers are collected whatever they hold.
      const bool off = value.is_object() && value.contains("enabled") && value["enabled"] == false;
      if (!only_enabled || !off) named.insert(id);
    }
  };
  const auto pointer = [&doc](const char* path) -> const ConfigDoc* {
    const auto ptr = ConfigDoc::json_pointer(path);
    return doc.contains(ptr) ? &doc.at(ptr) : nullptr;
  };
  collect_keys(pointer("/plugins/entries"), true);
  collect_keys(pointer("/models/providers"), false);
  const fs::path extensions = openclaw_mjs.parent_path() / "dist" / "extensions";
  std::vector<std::string> disabled;
  for (const auto& id : named) {
    std::error_code ec;
    // The id is used as a directory name, so one that is not a single plain name is skipped and
    // its entry stays as it is.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") continue;
    // With the error code this does not throw, and a path that cannot be checked counts as not
    // shipped.
    if (fs::is_regular_file(extensions / id / "openclaw.plugin.json", ec)) continue;
    // Replaces the whole entry, so its other settings are lost. A provider that had no plugin
    // entry gets one here.
    doc["plugins"]["entries"][id] = ConfigDoc{{"enabled", false}};
    disabled.push_back(id);
  }
  return disabled;
}

// Indents by two spaces and writes non-ASCII text as it is. Invalid UTF-8 becomes the replacement
// character, where the default handler would throw.
std::string serialize_config(const ConfigDoc& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlix::agent_runtime
