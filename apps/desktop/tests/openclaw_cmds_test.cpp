// The agent gateway commands through the dispatcher: without a gateway, and with the
// real gateway (npm openclaw) installed from a bundle the loopback cloud serves over
// HTTPS, started through start_openclaw_runtime, used, started again and stopped.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app_state.h"
#include "command_caller.h"
#include "openclaw_cmds.h"
#include "vorlix/agent_runtime/attach_or_spawn.h"
#include "vorlix/agent_runtime/health.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/agent_runtime/skill_store.h"
#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/archives.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/gateway_bundle.h"
#include "vorlix/testsupport/listening.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

namespace ar = agent_runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Reply;

constexpr char kNotRunning[] = "openclaw runtime not available — start vorlix-launcher first";

// A token whose payload names the user "u1" (the signature is not looked at).
std::string user_jwt() { return "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.c2ln"; }

void sign_in(const std::string& user_key) { ASSERT_TRUE(testsupport::store_signed_in_session(user_key)); }

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The gateway runtime's record of the start-up state migrations it last ran: the row
// "startup-migrations" of the table schema_meta in its state database, whose app_version
// names the runtime's version and build and the fingerprints of the configuration they ran
// for, and whose updated_at says when. The runtime rewrites the row each time it runs them
// and leaves it as it is when they already ran for this configuration. Nothing when the
// database or the row is missing.
std::optional<std::string> startup_migration_record(const fs::path& database) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 60'000);
    sqlite3_stmt* row = nullptr;
    constexpr char kQuery[] =
        "SELECT app_version, updated_at FROM schema_meta WHERE meta_key = 'startup-migrations'";
    if (sqlite3_prepare_v2(db, kQuery, -1, &row, nullptr) == SQLITE_OK && sqlite3_step(row) == SQLITE_ROW) {
      const auto* version = sqlite3_column_text(row, 0);
      const auto* updated = sqlite3_column_text(row, 1);
      if (version && updated) {
        out = std::string(reinterpret_cast<const char*>(version)) + "\nupdated_at " +
              reinterpret_cast<const char*>(updated);
      }
    }
    sqlite3_finalize(row);
  }
  sqlite3_close(db);
  return out;
}

CommandServices services_for(const testsupport::FakeCloud& cloud) {
  auto settings = std::make_shared<ar::CoordinatorSettings>();
  settings->spawn.core.ca_file = cloud.ca_file();
  CommandServices services;
  services.openclaw = settings;
  return services;
}

TEST(OpenclawCommands, WithoutAGateway) {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  EnvVar core("VORLIX_CORE_PUBLIC_BASE_URL", cloud.base());
  testing::Caller caller(services_for(cloud));
  const json::Json user = {{"jwt", user_jwt()}, {"enterpriseId", "e1"}};

  auto status = caller.call("get_openclaw_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->value.dump(), json::Json({{"status", "idle"}, {"version", nullptr}, {"last_error", kNotRunning}}).dump());
  EXPECT_EQ(caller.call("get_openclaw_endpoint")->value, nullptr);
  EXPECT_EQ(caller.call("check_openclaw_available")->value, false);
  EXPECT_EQ(caller.call("refresh_openclaw_jwt", user)->value, nullptr);

  // Signed out: the start is refused before anything is touched.
  auto start = caller.call("start_openclaw_runtime", {{"jwt", user_jwt()}, {"coreBaseUrl", cloud.base()}, {"enterpriseId", "e1"}});
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->ok);
  EXPECT_EQ(start->value, "OpenClaw session identity changed");

  // No configuration yet: the agents are still pulled, the answer is false.
  cloud.on("GET", "/api/v1/openclaw/me/agents", Reply::json(200, R"({"agents":[]})"));
  EXPECT_EQ(caller.call("resync_openclaw_agents", user)->value, false);
  EXPECT_EQ(cloud.requests_to("/api/v1/openclaw/me/agents").size(), 1u);
  EXPECT_EQ(caller.call("sync_openclaw_skills", {{"jwt", ""}})->value, nullptr) << "an empty token skips";

  // A store skill of this user, installed and removed again.
  const auto zip = testsupport::make_zip({testsupport::ArchiveEntry::file("notes/SKILL.md", "# notes\n")});
  cloud.on("GET", "/api/v1/openclaw/store/skills/notes/archive", Reply{200, zip});
  auto installed = caller.call("install_openclaw_skill", {{"slug", "notes"}, {"jwt", user_jwt()}, {"enterpriseId", "e1"}});
  ASSERT_TRUE(installed && installed->ok) << installed->value;
  const auto skills = ar::default_skills_home(ar::openclaw_user_root("u1:e1").value());
  EXPECT_TRUE(fs::exists(skills / "notes" / "SKILL.md"));
  auto bad = caller.call("install_openclaw_skill", {{"slug", "../x"}, {"jwt", user_jwt()}});
  EXPECT_EQ(bad->value, "install skill ../x: 非法 slug: \"../x\"");
  auto missing = caller.call("uninstall_openclaw_skill", {{"slug", "absent"}});
  EXPECT_TRUE(missing->ok);

  // Two installs of one slug at once: the second asks for the archive only after the
  // first has had its answer.
  std::mutex arrivals_mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  constexpr auto kSlowAnswer = 2s;
  cloud.on("GET", "/api/v1/openclaw/store/skills/notes/archive", [&](const testsupport::Recorded&) {
    std::lock_guard g(arrivals_mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    Reply reply{200, zip};
    reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(kSlowAnswer);
    return reply;
  });
  const json::Json install_args = {{"slug", "notes"}, {"jwt", user_jwt()}, {"enterpriseId", "e1"}};
  auto first = caller.start("install_openclaw_skill", install_args);
  auto second = caller.start("install_openclaw_skill", install_args);
  ASSERT_TRUE(first.handled() && second.handled());
  EXPECT_TRUE(first.wait(120s).ok);
  EXPECT_TRUE(second.wait(120s).ok);
  {
    std::lock_guard g(arrivals_mutex);
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_GE(arrivals[1] - arrivals[0], kSlowAnswer) << "the installs of one slug overlapped";
  }
  EXPECT_TRUE(fs::exists(skills / "notes" / "SKILL.md"));

  // A gateway this app started that no longer answers is not "running": the start goes
  // on to attach or spawn (here the runtime cannot be had).
  sign_in("u1:e1");
  auto ended = process::command("/bin/true").spawn();
  ASSERT_TRUE(ended);
  (void)ended->wait();
  const auto dead_port = ar::find_free_port().value();
  const auto state = caller.app.state<OpenclawState>();
  {
    std::lock_guard lock(state->mutex);
    state->spawned = std::make_shared<ar::SpawnedRuntime>(ar::SpawnedRuntime{
        ar::OpenclawEndpoint::make(dead_port, std::string(64, 't'), "2026.9.6"), std::string(64, 't'),
        std::move(*ended), 0, dead_port});
    state->runtime_started = true;
    state->bound_user_key = "u1:e1";
  }
  auto restarted = caller.call("start_openclaw_runtime", {{"jwt", user_jwt()}, {"coreBaseUrl", cloud.base()}, {"enterpriseId", "e1"}});
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(restarted->ok);
  EXPECT_TRUE(restarted->value.get<std::string>().starts_with("openclaw runtime install failed: ")) << restarted->value;
  std::lock_guard lock(state->mutex);
  EXPECT_FALSE(state->spawned) << "the dead gateway's handle is dropped";
}

TEST(OpenclawCommands, TheRealGatewayStartedThroughTheApp) {
  testsupport::TempHome home;
  // The runtime this test run installed once through the loopback cloud, found
  // installed: the start downloads nothing.
  auto runtime = testsupport::shared_gateway_runtime(VORLIX_SHARED_GATEWAY_DIR, VORLIX_GATEWAY_PARTS_DIR);
  ASSERT_TRUE(runtime) << "no runtime installed: run GatewayRuntime.InstalledFromTheCloudForTheGatewayCases first";
  ASSERT_EQ(testsupport::use_shared_gateway_runtime(*runtime), "");
  testsupport::FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  json::Json manifest = json::Json::object();
  manifest["platform"] = "ubuntu";
  manifest["version"] = runtime->version;
  manifest["downloadUrl"] = cloud.base() + "/runtime/openclaw.tar.gz";
  manifest["sha256"] = runtime->sha256;
  manifest["sizeBytes"] = runtime->size;
  manifest["archiveType"] = "tar.gz";
  cloud.on("GET", "/api/v1/platform/openclaw-runtime/ubuntu/manifest", Reply::json(200, manifest.dump()));
  cloud.on("GET", "/api/v1/openclaw/me/agents",
           Reply::json(200, R"({"default":"a1","agents":[{"id":"a1","name":"Helper","workspace":{"soulMd":"Be brief."}}]})"));
  cloud.on("GET", "/api/v1/platform/openclaw/llm-config/default",
           Reply::json(200, R"({"provider":"deepseek","model":"deepseek-chat"})"));

  sign_in("u1:e1");
  testing::Caller caller(services_for(cloud));
  const json::Json start_args = {{"jwt", user_jwt()}, {"coreBaseUrl", cloud.base()}, {"enterpriseId", "e1"}};
  auto started = caller.call("start_openclaw_runtime", start_args, true, 600s);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->ok) << started->value << "\n"
                           << files::read_all(ar::vorlix_runtime_dir().value() / "logs" / "openclaw-stderr.log").value_or("");
  EXPECT_EQ(started->value, "running");
  auto state = caller.app.state<OpenclawState>();
  ASSERT_TRUE(state->spawned);
  struct Stop {
    std::shared_ptr<OpenclawState> state;
    ~Stop() {
      (void)ar::shutdown_singleton({.clean_shutdown = 60s});
      if (state->spawned) (void)state->spawned->child.wait();
    }
  } stop{state};

  // The page was told what the start did: no download, the runtime being installed (and
  // any start made again on a busy machine, with why the gateway ended).
  std::vector<std::string> phases;
  for (const auto& e : caller.app.emitted()) {
    if (e.event != kOpenclawPhaseEvent) continue;
    if (e.payload.value("phase", "") == "retrying") {
      EXPECT_FALSE(e.payload.value("reason", "").empty()) << e.payload;
      continue;
    }
    phases.push_back(e.payload.value("phase", ""));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"checking", "starting"}));

  // It listens on loopback alone (every listening socket of its process group, whatever
  // addresses this machine has), and takes no connection without its token.
  const auto port = state->spawned->port;
  const auto listening = testsupport::listening_addresses_of_group(state->spawned->pid);
  ASSERT_FALSE(listening.empty()) << "the gateway's listening sockets were not found";
  EXPECT_TRUE(std::ranges::any_of(listening, [&](const std::string& a) { return a.ends_with(":" + std::to_string(port)); }))
      << ::testing::PrintToString(listening);
  for (const auto& address : listening) EXPECT_TRUE(testsupport::is_loopback_address(address)) << "listens on " << address;
  EXPECT_EQ(testsupport::reachable_beyond_loopback(port), std::vector<std::string>{}) << "listens beyond loopback";
  auto rt = testsupport::run_time();
  EXPECT_EQ(testsupport::block_on(ar::probe_gateway(rt.blocking, port, "", 60s)), ar::ProbeOutcome::token_refused);
  EXPECT_EQ(testsupport::block_on(ar::probe_gateway(rt.blocking, port, std::string(64, 'x'), 60s)),
            ar::ProbeOutcome::token_refused);
  // Nothing was installed (nor tried) at its start: the gateway reports every plugin it
  // installs, refreshes or fails to fetch for its configuration.
  const auto gateway_log = files::read_all(ar::vorlix_runtime_dir().value() / "logs" / "openclaw-stderr.log").value_or("") +
                           files::read_all(ar::vorlix_runtime_dir().value() / "logs" / "openclaw-stdout.log").value_or("");
  EXPECT_EQ(gateway_log.find("configured plugin"), std::string::npos) << gateway_log;

  // The endpoint answers with the token the gateway uses.
  auto endpoint = caller.call("get_openclaw_endpoint", json::Json::object(), true, 120s);
  ASSERT_TRUE(endpoint && endpoint->value.is_object()) << endpoint->value;
  const auto runtime_dir = ar::vorlix_runtime_dir().value();
  EXPECT_EQ(endpoint->value["token"], ar::read_runtime_file(runtime_dir / ar::kTokenFile).value());
  EXPECT_EQ(endpoint->value["base_url"], "http://127.0.0.1:" + std::to_string(state->spawned->port));
  EXPECT_EQ(caller.call("get_openclaw_status", json::Json::object(), true, 120s)->value["status"], "running");
  EXPECT_EQ(caller.call("check_openclaw_available", json::Json::object(), true, 120s)->value, true);
  struct stat st {};
  ASSERT_EQ(::stat((ar::openclaw_user_root("u1:e1").value() / ".openclaw" / "openclaw.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files::read_all(ar::openclaw_user_root("u1:e1").value() / "openclaw-agents" / "a1" / "SOUL.md").value(), "Be brief.");

  // A second start for the same user answers at once.
  auto again = caller.call("start_openclaw_runtime", start_args);
  EXPECT_EQ(again->value, "running");
  EXPECT_TRUE(cloud.requests_to("/runtime/openclaw.tar.gz").empty()) << "the installed runtime is used";

  // The app's next start starts the gateway again on the same configuration: the runtime
  // runs none of its start-up state migrations then (they cost seconds of CPU at every
  // start when it took the configuration for a changed one), and its record of them is
  // the first start's, unchanged.
  const auto state_db = ar::openclaw_user_root("u1:e1").value() / ".openclaw" / "state" / "state" / "openclaw.sqlite";
  ASSERT_TRUE(ar::shutdown_singleton({.clean_shutdown = 60s}));
  {
    std::shared_ptr<ar::SpawnedRuntime> first;
    {
      std::lock_guard lock(state->mutex);
      first = std::move(state->spawned);
      state->runtime_started = false;
      state->bound_user_key.reset();
    }
    ASSERT_TRUE(first);
    (void)first->child.wait();
  }
  const auto migrated = startup_migration_record(state_db);
  ASSERT_TRUE(migrated) << "the first start recorded no start-up migration in " << state_db;
  auto second = caller.call("start_openclaw_runtime", start_args, true, 600s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->ok) << second->value << "\n"
                          << files::read_all(ar::vorlix_runtime_dir().value() / "logs" / "openclaw-stderr.log").value_or("");
  ASSERT_TRUE(state->spawned);
  EXPECT_EQ(startup_migration_record(state_db), migrated) << "the second start ran the start-up migrations again";

  // The agents refresh rewrites the configuration the gateway runs with.
  cloud.on("GET", "/api/v1/openclaw/me/agents",
           Reply::json(200, R"({"default":"a2","agents":[{"id":"a2","name":"Other","workspace":{}}]})"));
  auto resynced = caller.call("resync_openclaw_agents", {{"jwt", user_jwt()}, {"enterpriseId", "e1"}});
  ASSERT_TRUE(resynced && resynced->ok) << resynced->value;
  EXPECT_EQ(resynced->value, true);
  const auto doc = nlohmann::json::parse(
      files::read_all(ar::openclaw_user_root("u1:e1").value() / ".openclaw" / "openclaw.json").value());
  EXPECT_TRUE(doc["agents"]["entries"].contains("a2"));
  EXPECT_EQ(doc["agents"]["defaults"]["systemAgent"]["agentId"], "a2");

  // Another user's session: the endpoint is not handed over.
  sign_in("u2:e1");
  EXPECT_EQ(caller.call("get_openclaw_endpoint", json::Json::object(), true, 120s)->value, nullptr);
}

}  // namespace
}  // namespace vorlix::desktop
