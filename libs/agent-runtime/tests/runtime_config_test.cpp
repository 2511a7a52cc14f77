/*
 * These tests check how a roster of agents, a set of channels and a runtime version become one
 * gateway configuration document, and how an existing document is then changed. Most go through
 * the fixture's builder, which makes the agents and channels blocks first and hands them, with a
 * token, to the assembling function. The version, or the package.json beside the entry script,
 * decides between two layouts: a keyed one under "entries" and an older one under "list". Later
 * tests work on a document in place: moving ownership to a new roster, reconciling one owner, and
 * switching off plugins the runtime lacks. The tests touch the disk only under temporary
 * directories, and start no gateway.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/runtime_config.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime {
namespace {

namespace fs = std::filesystem;
using Doc = ConfigDoc;

// Builds a roster entry whose name follows from its id, so "a1" is named "Agent a1". The config is
// passed on as text because the agent's field has another JSON type than the document. The default
// null config arrives as JSON null, not as an empty object.
MeAgent agent(std::string id, Doc config = nullptr) {
  MeAgent a;
  a.id = std::move(id);
  // Reads a.id because the parameter has already been moved from.
  a.name = "Agent " + a.id;
  a.config = json::Json::parse(config.dump());
  return a;
}

// Builds a channel whose other values follow from the account: "f1" gives id "c-f1" and secret
// "secret-f1". The defaults are a whitelist policy with nobody on the list.
MeChannel channel(std::string platform, std::string account, std::string policy = "whitelist",
                  std::vector<std::string> allow = {}) {
  MeChannel c;
  // Must come before the move of account two lines down; the secret is built after it and so reads
  // the field instead.
  c.id = "c-" + account;
  c.platform = std::move(platform);
  c.account_id = std::move(account);
  c.app_secret = "secret-" + c.account_id;
  c.access_policy = std::move(policy);
  c.allow_list = std::move(allow);
  return c;
}

// GoogleTest makes a new fixture for each test, so a package.json written by one test is not seen
// by the next. Within a test it stays until it is overwritten or removed, which makes the order of
// the calls matter.
class RuntimeConfig : public ::testing::Test {
 protected:
  // Declared first because the two paths below are initialised from it, and members are
  // initialised in order of declaration.
  testsupport::TempDir dir;
  fs::path mjs = dir.path() / "openclaw.mjs";  // no package.json beside it unless a test writes one
  fs::path agents_home = dir.path() / "openclaw-agents";

  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read by the next one. A second call replaces the earlier content.
  void package(const std::string& text) { std::ofstream(dir.path() / "package.json") << text; }

  // Runs the whole path from roster and channels to document, with a fixed token of 64 "t"
  // characters. The result is returned unchecked, so that tests can look at failures as well.
  StepResult<Doc> build(std::string version, std::vector<MeAgent> agents, std::optional<std::string> def = std::nullopt,
                        std::vector<MeChannel> channels = {}, std::optional<EnterpriseDefaultLlm> llm = std::nullopt) {
    MeAgentsResponse reply{def, std::move(agents)};
    // Copied, not moved, because the plugin allow list below is made from the same channels.
    MeChannelsResponse ch{channels};
    return build_runtime_config(std::string(64, 't'), plugin_allow_list(channels), build_agents_config_block(agents_home, reply),
                                build_channels_config_block(ch), llm, version, mjs);
  }
};

// The keyed layout begins at 2026.10. The accepted spellings show that a third part is optional
// and that leading "v"s and plus signs do not matter.
TEST_F(RuntimeConfig, TheVersionRuleAndTheRuntimesOwnSchema) {
  for (auto v : {"2026.10.2", "v2026.10", "v2026.12", "2027.1", "vv2026.10", "+2026.+10"}) {
    EXPECT_TRUE(runtime_uses_keyed_agents(v, mjs).value()) << v;
  }
  // The year is compared before the month, so 2025.12.1 is older although 12 is above 10. A lone
  // year, a part that is not a number and an empty string count as older and are not errors.
  for (auto v : {"2026.9.30", "2026", "2026.x", "2025.12.1", "", "abc"}) {
    EXPECT_FALSE(runtime_uses_keyed_agents(v, mjs).value()) << v;
  }
  // "dev" carries no number to compare, so the answer has to come from package.json, which does
  // not exist yet at this point.
  auto missing = runtime_uses_keyed_agents("dev", mjs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "dev runtime package version is required for agent config");
  package(R"({"version": 2026})");
  // There is no .value() here: the check is that the call fails, not that it answers no. A version
  // given as a JSON number is refused.
  EXPECT_FALSE(runtime_uses_keyed_agents("dev", mjs));
  package(R"({"version": "2026.11.0"})");
  EXPECT_TRUE(runtime_uses_keyed_agents("dev", mjs).value());
  // A runtime whose package declares the keyed agent schema reads the keyed layout
  // whatever its version number says.
  package(R"({"version": "2026.9.6", "openclaw": {"schemaVersions": {"agent": 23}}})");
  // By number alone 2026.9.6 would get the list form; the declared agent schema 23 makes it keyed.
  // Schema 22 below does not.
  EXPECT_TRUE(runtime_uses_keyed_agents("2026.9.6", mjs).value());
  package(R"({"version": "2026.9.5", "openclaw": {"schemaVersions": {"agent": 22}}})");
  EXPECT_FALSE(runtime_uses_keyed_agents("2026.9.5", mjs).value());
}

TEST_F(RuntimeConfig, OlderRuntimesGetTheListForm) {
  auto doc = build("2026.9.5", {agent("a1", {{"systemPromptOverride", "p"}}), agent("a2")});
  ASSERT_TRUE(doc) << doc.error().full();
  const std::string token(64, 't');
  // The whole document is compared, so a key too many, such as "meta", "talk" or "bindings", would
  // fail as well. The models are copied from the result, which means this comparison says nothing
  // about them; they are checked separately below.
  const Doc expected = {
      {"gateway",
       {{"mode", "local"},
        {"bind", "loopback"},
        {"auth", {{"token", token}}},
        {"controlUi",
         {{"allowedOrigins", {"vorlix://localhost", "http://vorlix.localhost", "https://vorlix.localhost"}},
          {"allowInsecureAuth", true},
          {"dangerouslyDisableDeviceAuth", true}}}}},
      {"plugins", {{"entries", {{"vorlix-llm-proxy", {{"enabled", true}}}}}, {"allow", {"vorlix-llm-proxy"}}}},
      {"models", (*doc)["models"]},
      {"agents",
       {{"defaults", {{"skipOptionalBootstrapFiles", {"SOUL.md", "USER.md", "HEARTBEAT.md", "IDENTITY.md"}}}},
        {"list",
         {{{"id", "a1"}, {"name", "Agent a1"}, {"workspace", (agents_home / "a1").string()}, {"systemPromptOverride", "p"}},
          {{"id", "a2"}, {"name", "Agent a2"}, {"workspace", (agents_home / "a2").string()}}}}}},
  };
  EXPECT_EQ(*doc, expected) << doc->dump(2);
  const auto& models = (*doc)["/models/providers/deepseek/models"_json_pointer];
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[2], Doc({{"id", "deepseek-chat"}, {"name", "DeepSeek Chat"}, {"input", {"text"}}, {"contextWindow", 131072}}));
  EXPECT_EQ(models[0]["reasoning"], true);
  EXPECT_TRUE((*doc)["/models/providers/deepseek/baseUrl"_json_pointer].get<std::string>().ends_with("/v1"));

  // The file: keys in byte order, two spaces, no line feed at the end.
  const auto text = serialize_config(Doc{{"b", 1}, {"a", {{"d", Doc::array()}, {"c", Doc::object()}}}});
  // "b" was put in before "a", and "d" before "c", so the expected text shows the sorting. Empty
  // containers stay on one line.
  EXPECT_EQ(text, "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}");
}

// A single agent becomes the owner of each surface without being named as default, and "ownership"
// is then left out. The agent's own config cannot override its id or name ("x" and "y" are
// dropped), an unknown key is dropped too, and "model" is kept.
TEST_F(RuntimeConfig, KeyedRuntimesGetEntriesOneOwnerAndBindings) {
  auto doc = build("2026.10.2", {agent("a1", {{"model", "m"}, {"id", "x"}, {"name", "y"}, {"bogus", 1}})}, std::nullopt,
                   {channel("wecom", "w1"), channel("feishu", "f1"), channel("slack", "s1")});
  ASSERT_TRUE(doc) << doc.error().full();
  EXPECT_FALSE((*doc)["gateway"]["controlUi"].contains("allowInsecureAuth"));
  EXPECT_FALSE((*doc)["gateway"]["controlUi"].contains("dangerouslyDisableDeviceAuth"));
  EXPECT_EQ((*doc)["meta"], Doc({{"migrations", {{"utilityModelSeparation", true}}}}));
  const auto& agents = (*doc)["agents"];
  EXPECT_FALSE(agents.contains("list"));
  EXPECT_FALSE(agents.contains("ownership"));
  EXPECT_EQ(agents["entries"], Doc({{"a1", {{"name", "Agent a1"}, {"workspace", (agents_home / "a1").string()}, {"model", "m"}}}}));
  EXPECT_EQ(agents["defaults"]["model"], Doc({{"primary", "openai/gpt-6-astra"}}));
  for (auto s : {"systemAgent", "heartbeat", "authInheritance", "sessionStore"}) EXPECT_EQ(agents["defaults"][s]["agentId"], "a1") << s;
  EXPECT_EQ((*doc)["talk"], Doc({{"agentId", "a1"}}));
  // One binding for each channel platform, sorted by name although the channels were given as
  // wecom, feishu, slack. The account "*" stands for all accounts of that platform.
  EXPECT_EQ((*doc)["bindings"], Doc::parse(R"([
      {"agentId":"a1","match":{"accountId":"*","channel":"feishu"}},
      {"agentId":"a1","match":{"accountId":"*","channel":"slack"}},
      {"agentId":"a1","match":{"accountId":"*","channel":"wecom"}}])"));
  // The plugin list keeps the order in which the channels were given, unlike the bindings. Slack
  // adds no plugin of its own.
  EXPECT_EQ((*doc)["plugins"]["allow"], Doc({"vorlix-llm-proxy", "wecom-openclaw-plugin", "feishu"}));

  // With no agents there is nobody to own anything, so only the default model remains, joined as
  // provider/model from the enterprise setting.
  auto with_llm = build("2026.10.2", {}, std::nullopt, {}, EnterpriseDefaultLlm{"deepseek", "deepseek-chat"});
  ASSERT_TRUE(with_llm) << with_llm.error().full();
  EXPECT_EQ((*with_llm)["agents"], Doc({{"defaults", {{"model", {{"primary", "deepseek/deepseek-chat"}}}}}}));
  EXPECT_FALSE(with_llm->contains("talk"));
  EXPECT_FALSE(with_llm->contains("bindings"));

  auto two = build("2026.10.2", {agent("a1"), agent("a2")}, std::string("a2"));
  ASSERT_TRUE(two);
  // With two agents the ownership is stated, and it goes to the named default a2 and not to the
  // first in the roster.
  EXPECT_EQ((*two)["agents"]["ownership"], "explicit");
  EXPECT_EQ((*two)["talk"]["agentId"], "a2");
}

// A keyed runtime takes the token from its environment only: the document is the same
// for every start's token, so the runtime does not take it for a changed configuration
// (and redo its start-up state migrations) at each start.
TEST_F(RuntimeConfig, AKeyedRuntimesDocumentDoesNotChangeWithTheToken) {
  MeAgentsResponse reply{std::nullopt, {agent("a1")}};
  // Only the token and the version vary between calls; the roster stays the same, so any
  // difference between two documents of one version comes from the token.
  auto with_token = [&](const std::string& token, const std::string& version) {
    return build_runtime_config(token, plugin_allow_list({}), build_agents_config_block(agents_home, reply), std::nullopt,
                                std::nullopt, version, mjs);
  };
  auto first = with_token(std::string(64, 'a'), "2026.10.0");
  auto second = with_token(std::string(64, 'b'), "2026.10.0");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["gateway"]["auth"], Doc({{"mode", "token"}}));
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->dump().find(std::string(64, 'a')), std::string::npos) << "the token is not in the file";

  // The runtime this product pins (2026.9.6 declaring the keyed agent schema) likewise;
  // a runtime that reads the list form keeps the token in its file.
  package(R"({"version": "2026.9.6", "openclaw": {"schemaVersions": {"agent": 23}}})");
  auto pinned = with_token(std::string(64, 'a'), "2026.9.6");
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)["gateway"]["auth"], Doc({{"mode", "token"}}));
  // Without the package file the number 2026.9.6 decides alone, which brings back the list form
  // and, with it, the token in the document.
  fs::remove(dir.path() / "package.json");
  auto older = with_token(std::string(64, 'a'), "2026.9.6");
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)["gateway"]["auth"], Doc({{"token", std::string(64, 'a')}}));
}

// Each roster is refused for a keyed version and accepted for an older one, so these rules belong
// to the keyed layout and not to the building of the agents block.
TEST_F(RuntimeConfig, RostersAKeyedRuntimeRefuses) {
  struct Case {
    std::string name;
    std::vector<MeAgent> agents;
    std::optional<std::string> def;
    std::string error;
  };
  // The second case counts a "default" flag in an agent's config together with the default named
  // by the reply: a1 and a2 make two. The duplicate case names no default either, yet reports the
  // duplicate, so that check comes before the one for a missing default.
  const Case cases[] = {
      {"two agents, no default", {agent("a1"), agent("a2")}, std::nullopt,
       "multi-agent roster requires an explicit default owner from Core"},
      {"two defaults", {agent("a1", {{"default", true}}), agent("a2")}, std::string("a2"),
       "agent roster has multiple default owners"},
      {"retired prompt override", {agent("a1", {{"systemPromptOverride", "p"}})}, std::nullopt,
       "systemPromptOverride is retired; migrate the authored prompt to Core SOUL.md before upgrading"},
      {"duplicate ids", {agent("a1"), agent("a1")}, std::nullopt, "agent roster contains duplicate ids"},
      {"blank id", {agent(" ")}, std::nullopt, "agent roster id is required"},
  };
  for (const auto& c : cases) {
    auto doc = build("2026.10.2", c.agents, c.def);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().full(), c.error) << c.name;
    EXPECT_TRUE(build("2026.9.5", c.agents, c.def)) << c.name << ": the list form takes it";
  }
}

// Accounts of one platform share one block: the allow lists of f1 (b, a) and f2 (a) merge into a
// sorted list without duplicates. The account marked default is chosen even though it comes
// second. Feishu accounts are written with "appId", the platform "open" with "accountId".
TEST_F(RuntimeConfig, ChannelsBlock) {
  auto wecom = [](std::string agent_id) {
    auto c = channel("wecom", "corp-" + agent_id);
    c.agent_id = agent_id;
    return c;
  };
  auto feishu_default = channel("feishu", "f2", "whitelist", {"a"});
  feishu_default.is_default = true;
  feishu_default.verification_token = "vt";
  // An empty optional value is left out of the account, as the exact comparison for f2 shows.
  feishu_default.encrypt_key = "";
  MeChannelsResponse reply{{channel("feishu", "f1", "whitelist", {"b", "a"}), feishu_default, wecom("1000002"), wecom("+7"),
                            wecom("abc"), wecom("12345678901234567890"), wecom(""), channel("dingtalk", "d1", "all-enterprise"),
                            channel("closed-one", "x1", "closed"), channel("open", "o1", "")}};
  reply.channels.back().access_policy = "";
  auto block = build_channels_config_block(reply);
  ASSERT_TRUE(block);
  const auto& f = (*block)["feishu"];
  EXPECT_EQ(f["defaultAccount"], "f2");
  EXPECT_EQ(f["enabled"], true);
  EXPECT_EQ(f["domain"], "feishu");
  EXPECT_EQ(f["connectionMode"], "websocket");
  EXPECT_EQ(f["allowFrom"], Doc({"a", "b"}));
  EXPECT_EQ(f["accounts"]["f2"], Doc({{"appId", "f2"}, {"appSecret", "secret-f2"}, {"verificationToken", "vt"}}));
  const auto& w = (*block)["wecom"]["accounts"];
  // An agent id becomes a number when it parses as one, sign included, so "+7" gives 7. The
  // twenty-digit id is above the signed 64-bit limit of 9223372036854775807 and stays text, as
  // does "abc". An empty id leaves the key out.
  EXPECT_EQ(w["corp-1000002"]["agentId"], 1000002);
  EXPECT_EQ(w["corp-+7"]["agentId"], 7);
  EXPECT_EQ(w["corp-abc"]["agentId"], "abc");
  EXPECT_EQ(w["corp-12345678901234567890"]["agentId"], "12345678901234567890");
  EXPECT_FALSE(w["corp-"].contains("agentId"));
  EXPECT_FALSE((*block)["wecom"].contains("allowFrom")) << "an empty allow list is left out";
  EXPECT_EQ((*block)["dingtalk"]["allowFrom"], Doc({"*"}));
  EXPECT_EQ((*block)["closed-one"]["enabled"], false);
  EXPECT_FALSE((*block)["closed-one"].contains("allowFrom"));
  EXPECT_EQ((*block)["open"]["accounts"]["o1"], Doc({{"accountId", "o1"}, {"appSecret", "secret-o1"}}));
  // An empty reply and an absent one both give no block at all, rather than an empty one.
  EXPECT_FALSE(build_channels_config_block(MeChannelsResponse{}));
  EXPECT_FALSE(build_channels_config_block(std::nullopt));
}

// The document starts with a1 as owner of each surface and of the feishu binding. The reload then
// has to tell owners that are still valid from references to the owner that left.
TEST_F(RuntimeConfig, AResyncKeepsOwnersInTheRosterAndMovesTheOldDefaults) {
  auto doc = build("2026.10.2", {agent("a1"), agent("a2")}, std::string("a1"), {channel("feishu", "f1")});
  ASSERT_TRUE(doc);
  (*doc)["agents"]["defaults"]["heartbeat"]["agentId"] = "a2";  // a surface the user pointed at a2
  (*doc)["agents"]["defaults"]["utilityModel"] = "u";

  // a1 leaves, a3 becomes the default.
  MeAgentsResponse next{std::string("a3"), {agent("a2"), agent("a3")}};
  // Works on a copy so that the original remains for comparison and for the failing case below.
  Doc moved = *doc;
  ASSERT_TRUE(reload_agent_config(moved, *build_agents_config_block(agents_home, next)));
  const auto& d = moved["agents"]["defaults"];
  EXPECT_EQ(d["systemAgent"]["agentId"], "a3");
  EXPECT_EQ(d["heartbeat"]["agentId"], "a2") << "an owner still in the roster stays";
  EXPECT_EQ(d["utilityModel"], "u");
  EXPECT_EQ(d["model"], Doc({{"primary", "openai/gpt-6-astra"}}));
  EXPECT_EQ(moved["talk"]["agentId"], "a3");
  EXPECT_EQ(moved["bindings"][0]["agentId"], "a3");
  EXPECT_EQ(moved["gateway"], (*doc)["gateway"]);
  EXPECT_TRUE(moved["agents"]["entries"].contains("a3"));

  // A custom binding (three keys) naming the old owner cannot be moved: nothing changes.
  Doc custom = *doc;
  custom["bindings"].push_back({{"agentId", "a1"}, {"match", {{"channel", "feishu"}, {"accountId", "f1"}}}, {"note", "x"}});
  // Taken after the extra binding is added, so the comparison shows that a failed reload leaves no
  // half-moved owners behind.
  const Doc before = custom;
  auto r = reload_agent_config(custom, *build_agents_config_block(agents_home, next));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "agent owner reference is not in the authorized roster");
  EXPECT_EQ(custom, before);

  Doc not_object = *doc;
  EXPECT_EQ(reload_agent_config(not_object, Doc::array()).error().full(), "agents must be an object");
}

// A missing or null agentId is filled with the default owner "a", and one in the roster is kept.
// The previous owner "old" is replaced only when replacing is allowed. An id that is neither in
// the roster nor the previous owner, or is not a string, is an error even then.
TEST_F(RuntimeConfig, ReconcileOwner) {
  const std::vector<std::string> roster{"a", "b"};
  struct Case {
    Doc surface;
    bool may_replace;
    std::optional<std::string> result;  // the agentId after, or none for the error
  };
  const Case cases[] = {
      {Doc::object(), false, "a"},          {{{"agentId", nullptr}}, false, "a"}, {{{"agentId", "b"}}, false, "b"},
      {{{"agentId", "old"}}, true, "a"},    {{{"agentId", "old"}}, false, std::nullopt},
      {{{"agentId", "zzz"}}, true, std::nullopt}, {{{"agentId", 5}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // The call changes the surface in place and the cases are const, so each one is run on a copy.
    Doc s = c.surface;
    auto r = reconcile_owner(s, roster, "a", std::string("old"), c.may_replace);
    if (c.result) {
      ASSERT_TRUE(r) << c.surface.dump();
      EXPECT_EQ(s["agentId"], *c.result) << c.surface.dump();
    } else {
      ASSERT_FALSE(r) << c.surface.dump();
    }
  }
}

// The gateway installs a plugin its configuration names but its runtime lacks from the
// network at every start: such plugins are switched off, those the runtime carries are
// left as they are, and channel plugins are not this rule's.
TEST(RuntimeConfigPlugins, ThoseTheRuntimeLacksAreSwitchedOff) {
  testsupport::TempDir runtime;
  const auto mjs = runtime.path() / "openclaw.mjs";
  for (const char* carried : {"openai", "memory-core"}) {
    fs::create_directories(runtime.path() / "dist" / "extensions" / carried);
    std::ofstream(runtime.path() / "dist" / "extensions" / carried / "openclaw.plugin.json") << "{}";
  }
  // The directory alone does not count; the plugin manifest inside it does.
  fs::create_directories(runtime.path() / "dist" / "extensions" / "deepseek");  // no manifest: not carried
  // Plugins are named here in two ways, as entries and as model providers. Deepseek appears only
  // as a provider, so switching it off means adding an entry for it.
  Doc doc = Doc::parse(R"({
    "plugins": {"allow": ["vorlix-llm-proxy", "feishu"],
                "entries": {"vorlix-llm-proxy": {"enabled": true}, "memory-core": {"enabled": true},
                            "old": {"enabled": false}}},
    "models": {"providers": {"deepseek": {"api": "openai-completions"}, "openai": {}}}})");
  const auto off = disable_plugins_not_carried(doc, mjs);
  // Only plugins this call switched off are returned. "old" is not carried either, but it was
  // already off and so is not reported.
  EXPECT_EQ(off, (std::vector<std::string>{"deepseek", "vorlix-llm-proxy"}));
  EXPECT_EQ(doc["plugins"]["entries"]["vorlix-llm-proxy"], Doc::parse(R"({"enabled": false})"));
  EXPECT_EQ(doc["plugins"]["entries"]["deepseek"], Doc::parse(R"({"enabled": false})"));
  EXPECT_EQ(doc["plugins"]["entries"]["memory-core"], Doc::parse(R"({"enabled": true})"));
  EXPECT_EQ(doc["plugins"]["entries"]["old"], Doc::parse(R"({"enabled": false})"));
  // A carried provider gets no entry, since there is nothing to switch off.
  EXPECT_FALSE(doc["plugins"]["entries"].contains("openai"));
  EXPECT_FALSE(doc["plugins"]["entries"].contains("feishu")) << "channel plugins have their own rule";
  EXPECT_EQ(doc["models"]["providers"]["deepseek"]["api"], "openai-completions") << "the provider stays configured";

  Doc bare = Doc::object();
  EXPECT_TRUE(disable_plugins_not_carried(bare, mjs).empty());
  EXPECT_EQ(bare, Doc::object()) << "nothing named, nothing added";
}

}  // namespace
}  // namespace vorlix::agent_runtime
