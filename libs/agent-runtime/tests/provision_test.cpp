/*
 * Checks how an agent's records, fetched from a cloud, become workspace files on disk. The parsers
 * turn replies into records with strict rules for listed fields, the workspace writer puts texts
 * and generated files under the agents home, and the sync calls join fetching, parsing and
 * writing. Cloud trouble yields a success without a value and leaves the disk alone, while an
 * agents home that cannot be made is an error. The fixtures keep files in a temporary home and
 * serve replies from a fake cloud.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/provision.h"
#include "vorlix/agent_runtime/skill_store.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/archives.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime {
namespace {

namespace fs = std::filesystem;
using Entry = testsupport::ArchiveEntry;
using testsupport::Reply;

constexpr char kAgents[] = "/api/v1/openclaw/me/agents";
constexpr char kChannels[] = "/api/v1/openclaw/me/channels";

// Sets or clears environment variables for one test, restoring them after.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    // Saves the value on the first call for a name only. A test may set TZ several times, and a
    // later save would store the test's own value as the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied because a later setenv may invalidate the pointer from getenv. An empty
      // optional records that the variable was not set, which differs from being set to "".
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Runs even when a failed ASSERT leaves the test early, so later tests in the process see the
  // old environment.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // One entry for each name touched; no value means the variable has to be unset again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A file that cannot be read gives "<absent>", so a comparison with "" passes only for a file that
// exists and is empty.
std::string read(const fs::path& p) { return files::read_all(p).value_or("<absent>"); }

TEST(ProvisionRecords, ReadingRulesOfTheAgentsReply) {
  auto empty = parse_me_agents("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->agents.empty());
  EXPECT_FALSE(empty->default_agent);

  // Unlisted keys are ignored, even repeated ones such as x, and config is free-form, so its
  // second k wins. Repeating a listed key such as id is an error, as the cases below show.
  auto full = parse_me_agents(R"({"default":"a1","unknown":[1,2],"agents":[
      {"id":"a1","name":"N","workspace":{},"privateSkills":[{"slug":"s","archiveUrl":"/x"}],"config":{"k":1,"k":2},
       "x":1,"x":2}]})");
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(full->default_agent, "a1");
  const auto& a = full->agents.at(0);
  EXPECT_EQ(a.granted_via, "unknown");
  EXPECT_EQ(a.config["k"], 2) << "a repeated key inside a free-form value is no error";
  EXPECT_FALSE(a.private_skills.at(0).sha256);

  struct Case {
    std::string name, body, error;
  };
  // A missing field and a null one fail with different texts, so null is not read as absent.
  const Case cases[] = {
      {"no workspace", R"({"agents":[{"id":"a","name":"n"}]})", "missing field `workspace`"},
      {"null workspace", R"({"agents":[{"id":"a","name":"n","workspace":null}]})",
       "invalid type: null, expected struct AgentWorkspace"},
      {"null grantedVia", R"({"agents":[{"id":"a","name":"n","workspace":{},"grantedVia":null}]})", "invalid type: null"},
      {"skill without archiveUrl", R"({"agents":[{"id":"a","name":"n","workspace":{},"privateSkills":[{"slug":"s"}]}]})",
       "missing field `archiveUrl`"},
      {"repeated listed key", R"({"agents":[{"id":"a","id":"b","name":"n","workspace":{}}]})", "duplicate field `id`"},
      {"repeated key of the workspace", R"({"agents":[{"id":"a","name":"n","workspace":{"soulMd":"1","soulMd":"2"}}]})",
       "duplicate field `soulMd`"},
      {"record as a string", R"({"agents":["a"]})", "invalid type: string \"a\", expected struct MeAgent"},
      {"reply as null", "null", "invalid type: null, expected struct MeAgentsResponse"},
      {"agents null", R"({"agents":null})", "invalid type: null"},
      {"trailing text", "{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_me_agents(c.body);
    ASSERT_FALSE(r) << c.name;
    // Only the start of the message is compared; whatever the parser adds after it is left open.
    EXPECT_TRUE(r.error().outermost().starts_with(c.error)) << c.name << ": " << r.error().outermost();
  }
}

TEST(ProvisionRecords, ReadingRulesOfTheChannelsReply) {
  EXPECT_TRUE(parse_me_channels("{}")->channels.empty());
  auto r = parse_me_channels(R"({"channels":[{"id":"c","platform":"feishu","accountId":"app","appSecret":"s"}]})");
  ASSERT_TRUE(r) << r.error().full();
  const auto& c = r->channels.at(0);
  // These four settings were left out of the reply, so the values come from the record's defaults.
  EXPECT_EQ(c.connection_mode, "websocket");
  EXPECT_EQ(c.access_policy, "whitelist");
  EXPECT_FALSE(c.is_default);
  EXPECT_TRUE(c.allow_list.empty());
  // Each of these may be missing, yet an explicit null is refused. The field name is spliced into
  // the JSON, giving for example "isDefault":null.
  for (std::string field : {"connectionMode", "accessPolicy", "isDefault", "allowList"}) {
    auto bad = parse_me_channels(R"({"channels":[{"id":"c","platform":"p","accountId":"a","appSecret":"s",")" + field +
                                 R"(":null}]})");
    ASSERT_FALSE(bad) << field;
    EXPECT_TRUE(bad.error().outermost().starts_with("invalid type: null")) << field;
  }
  auto missing = parse_me_channels(R"({"channels":[{"id":"c","platform":"p","accountId":"a"}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "missing field `appSecret`");
}

// Gives each test its own home and a controlled environment. The order of the members matters:
// agents is computed from home, so home has to be declared first.
class Workspace : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  EnvScope env;
  fs::path agents = default_agents_home(home.path() / "root");

  void SetUp() override {
    // The generated tools text reads these variables; clearing them makes its expected form the
    // same on every machine.
    env.set("TZ", nullptr);
    env.set("USER", nullptr);
    env.set("USERNAME", nullptr);
  }
  // Fills in only id and name; the optional texts stay unset, so a test adds just what it is
  // about.
  static MeAgent agent(std::string id = "a1") {
    MeAgent a;
    a.id = std::move(id);
    a.name = "Helper";
    return a;
  }
  std::vector<std::string> listing(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(agents / id)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before a test compares them.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Workspace, AMinimalAgentGetsItsIdentityAndThisDevice) {
  EXPECT_EQ(agents, home.path() / "root" / "openclaw-agents");
  ASSERT_TRUE(write_agent_workspace(agents, agent()));
  // Texts the record does not carry create no files; these two are generated without them.
  EXPECT_EQ(listing("a1"), (std::vector<std::string>{"IDENTITY.md", "TOOLS.md"}));
  EXPECT_EQ(read(agents / "a1" / "IDENTITY.md"), "# IDENTITY\nName: Helper\n");
  // The section starts with a blank line even when no tools text comes before it.
  EXPECT_EQ(read(agents / "a1" / "TOOLS.md"), "\n## Local Device (auto)\n\n- OS: linux / x86_64\n");
}

TEST_F(Workspace, IdentityAndToolsTexts) {
  auto a = agent();
  // Set but empty is not the same as unset: the text below has an "Emoji: " line, while the
  // minimal agent has none.
  a.emoji = "";
  a.vibe = "fast";
  a.description = "Does things.";
  EXPECT_EQ(generated_identity(a), "# IDENTITY\nName: Helper\nEmoji: \nTagline: fast\n\nDoes things.\n");

  const std::string device = "\n## Local Device (auto)\n\n- OS: linux / x86_64\n";
  // A missing final newline is added and an existing one is not doubled, so the section is set off
  // by one blank line in both cases. An empty text adds nothing.
  EXPECT_EQ(tools_text(std::string("tools")), "tools\n" + device);
  EXPECT_EQ(tools_text(std::string("tools\n")), "tools\n" + device);
  EXPECT_EQ(tools_text(std::string("")), device);

  // An empty TZ gives no line, and USERNAME is used here because USER is not set at all.
  env.set("TZ", "");
  env.set("USERNAME", "win");
  EXPECT_EQ(tools_text(std::nullopt), device + "- User: win\n");
  env.set("TZ", "Asia/Shanghai");
  // USER is looked up first and counts as found even when empty, so neither variable gives a user
  // line.
  env.set("USER", "");
  EXPECT_EQ(tools_text(std::nullopt), device + "- Timezone: Asia/Shanghai\n") << "an empty USER hides USERNAME";
  env.set("USER", "root");
  EXPECT_EQ(tools_text(std::nullopt), device + "- Timezone: Asia/Shanghai\n- User: root\n");
}

TEST_F(Workspace, TextsAreWrittenOnlyWhenChangedAndNeverRemoved) {
  auto a = agent();
  a.workspace.soul_md = "soul";
  a.workspace.identity_md = "";
  a.workspace.heartbeat_md = "beat";
  ASSERT_TRUE(write_agent_workspace(agents, a));
  EXPECT_EQ(read(agents / "a1" / "IDENTITY.md"), "") << "a given identity replaces the generated one, even empty";
  EXPECT_EQ(listing("a1"), (std::vector<std::string>{"HEARTBEAT.md", "IDENTITY.md", "SOUL.md", "TOOLS.md"}));

  // A second run with the same record rewrites nothing.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Moves the times an hour back, so that a rewrite would show; two writes in quick succession
  // could otherwise carry times too close to tell apart.
  for (const auto& e : fs::directory_iterator(agents / "a1")) fs::last_write_time(e.path(), old);
  ASSERT_TRUE(write_agent_workspace(agents, a));
  for (const auto& e : fs::directory_iterator(agents / "a1")) EXPECT_EQ(fs::last_write_time(e.path()), old) << e.path();

  // The cloud stops sending SOUL.md: the file stays; a changed text is rewritten.
  a.workspace.soul_md.reset();
  a.workspace.heartbeat_md = "beat 2";
  ASSERT_TRUE(write_agent_workspace(agents, a));
  EXPECT_EQ(read(agents / "a1" / "SOUL.md"), "soul");
  EXPECT_EQ(read(agents / "a1" / "HEARTBEAT.md"), "beat 2");
}

TEST_F(Workspace, AWorkspaceStaysInsideTheAgentsHome) {
  fs::create_directories(agents);
  // A plain file now stands where the workspace directory should go, so creating the directory
  // fails and the error names the path.
  std::ofstream(agents / "file") << "x";
  auto blocked = write_agent_workspace(agents, agent("file"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().outermost(), "mkdir " + (agents / "file").string());

  // Empty and "." would name the agents home itself, ".." its parent, and the last two hold a
  // separator. They are refused as ids, and the checks after the loop look for files that would
  // have landed one level up.
  for (std::string id : {"", ".", "..", "../escape", "a/b"}) {
    auto r = write_agent_workspace(agents, agent(id));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, StepErrc::refused) << id;
  }
  EXPECT_FALSE(fs::exists(agents.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(agents.parent_path() / "IDENTITY.md"));
}

// Puts a fake cloud served over TLS next to a temporary home. The helpers block until the sync is
// done, so their local arguments outlive the work that uses them.
class Sync : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  testsupport::FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  fs::path agents = default_agents_home(home.path() / "root");

  // An empty base stands for the fake cloud; the endpoint is given that cloud's certificate
  // authority file so that its TLS connection can be verified.
  cloud_client::Endpoint core(std::string base = {}) {
    return cloud_client::Endpoint(base.empty() ? cloud.base() : base, {.ca_file = cloud.ca_file()});
  }
  StepResult<std::optional<MeAgentsResponse>> sync_agents(std::string jwt = "jwt", std::optional<std::string> ent = "e1",
                                                          std::string base = {}) {
    return testsupport::block_on(sync_user_agents(testsupport::run_time(), core(base), jwt, ent, agents));
  }
  StepResult<std::optional<std::vector<MeChannel>>> sync_channels(std::string jwt = "jwt", std::optional<std::string> ent = "e1") {
    return testsupport::block_on(sync_user_channels(testsupport::run_time(), core(), jwt, ent));
  }
};

TEST_F(Sync, AgentsGetWorkspacesAndPrivateSkills) {
  const auto zip = testsupport::make_zip({Entry::file("s1/SKILL.md", "private")});
  cloud.on("GET", "/skills/s1.zip", Reply{200, zip});
  // The first agent has one good skill with a matching checksum and one with a dot in its slug.
  // The second agent's id points out of the agents home, and its skill uses the same archive, so a
  // download on its behalf would show up as a second request.
  json::Json reply = {{"agents",
                       {{{"id", "a1"}, {"name", "One"}, {"workspace", {{"soulMd", "soul"}}},
                         {"privateSkills", {{{"slug", "s1"}, {"archiveUrl", "/skills/s1.zip"}, {"sha256", testsupport::sha256_hex(zip)}},
                                            {{"slug", "bad.slug"}, {"archiveUrl", "/skills/x.zip"}}}}},
                        {{"id", "../out"}, {"name", "Out"}, {"workspace", json::Json::object()},
                         {"privateSkills", {{{"slug", "s1"}, {"archiveUrl", "/skills/s1.zip"}}}}}}}};
  cloud.on("GET", kAgents, Reply::json(200, reply.dump()));

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The blanks around the enterprise and the extra slashes after the base are there for the
  // request checks at the end.
  auto r = sync_agents("jwt", std::string(" e1 "), cloud.base() + "//");
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(*r);
  // The returned list still holds both agents, although the second one's workspace was refused.
  EXPECT_EQ((*r)->agents.size(), 2u);
  EXPECT_EQ(read(agents / "a1" / "SOUL.md"), "soul");
  EXPECT_EQ(read(agents / "a1" / "skills" / "s1" / "SKILL.md"), "private");
  EXPECT_FALSE(fs::exists(agents.parent_path() / "out"));
  EXPECT_EQ(cloud.requests_to("/skills/s1.zip").size(), 1u) << "an agent whose id names no workspace gets no skills";
  // A skill that fails is logged and skipped; it does not fail the sync or the agent's other
  // skill.
  EXPECT_NE(log.find("[agent_sync] private skill bad.slug for a1 failed: 非法 slug: \"bad.slug\""), std::string::npos) << log;
  EXPECT_NE(log.find("[agent_sync] synced 2 agents,default=None"), std::string::npos) << log;

  auto asked = cloud.requests_to(kAgents);
  ASSERT_EQ(asked.size(), 1u);
  // The query carries the enterprise with its blanks, percent-encoded as %20.
  EXPECT_EQ(asked[0].target, std::string(kAgents) + "?enterpriseId=%20e1%20");
  EXPECT_EQ(asked[0].headers.at("x-enterprise-id"), "e1") << "sent untrimmed; the peer's reader drops the blanks";
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer jwt");
}

TEST_F(Sync, TheCloudIsOptional) {
  ::testing::internal::CaptureStderr();
  // Two layers are checked: the result itself is a success, and the optional inside it is empty,
  // meaning that nothing was synced.
  auto blank = sync_agents("   ");
  auto blank_channels = sync_channels(" ");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[agent_sync] VORLIX_USER_JWT empty,skip sync"), std::string::npos);
  ASSERT_TRUE(blank && blank_channels);
  EXPECT_FALSE(*blank);
  EXPECT_FALSE(*blank_channels);
  EXPECT_TRUE(cloud.requests().empty());

  // A refusal, a well-formed reply whose records lack required fields, and broken JSON. One reply
  // serves both calls because the parsers ignore the key that belongs to the other.
  for (Reply reply : {Reply::json(401, "{}"), Reply::json(200, R"({"agents":[{"id":"a"}],"channels":[{"id":"c"}]})"), Reply::json(200, "[")}) {
    cloud.on("GET", kAgents, reply);
    cloud.on("GET", kChannels, reply);
    auto r = sync_agents();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << reply.body;
    auto c = sync_channels();
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c) << reply.body;
  }
  EXPECT_FALSE(fs::exists(agents)) << "no file touched";

  // An unreachable cloud is treated like a bad reply: success without a value.
  testsupport::RefusingPort closed;
  auto unreachable = testsupport::block_on(
      sync_user_agents(testsupport::run_time(), cloud_client::Endpoint(closed.base()), "jwt", std::nullopt, agents));
  ASSERT_TRUE(unreachable);
  EXPECT_FALSE(*unreachable);

  // An empty list still makes the agents home; one that cannot be made is the error.
  cloud.on("GET", kAgents, Reply::json(200, R"({"agents":[]})"));
  ASSERT_TRUE(sync_agents());
  EXPECT_TRUE(fs::is_directory(agents));
  // fs::remove deletes only an empty directory, which this one is after a sync without agents. A
  // file then takes its place, so the directory cannot be made.
  fs::remove(agents);
  std::ofstream(agents) << "x";
  auto blocked = sync_agents();
  // Unlike trouble with the cloud, a local failure is passed on to the caller.
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().outermost(), "mkdir agents_home");
}

TEST_F(Sync, ChannelsInTheCloudsOrder) {
  cloud.on("GET", kChannels, Reply::json(200, R"({"channels":[
      {"id":"1","platform":"feishu","accountId":"a","appSecret":"s1"},
      {"id":"2","platform":"feishu","accountId":"b","appSecret":"s2","isDefault":true},
      {"id":"3","platform":"wecom","accountId":"c","appSecret":"s3"}]})"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto r = sync_channels("jwt", std::string("  "));
  const std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  ASSERT_EQ((*r)->size(), 3u);
  EXPECT_TRUE((*r)->at(1).is_default);
  // The platforms are listed in the order of the reply with repeats kept, so feishu appears twice.
  EXPECT_NE(log.find("[channels_sync] synced 3 channels (platforms: feishu,feishu,wecom)"), std::string::npos) << log;
  EXPECT_EQ(log.find("s1"), std::string::npos) << "secrets stay out of the log";
  auto asked = cloud.requests_to(kChannels);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, kChannels) << "a blank organisation is not sent";
  // A blank organisation leaves out the header as well as the query.
  EXPECT_FALSE(asked[0].headers.contains("x-enterprise-id"));
}

}  // namespace
}  // namespace vorlix::agent_runtime
