// The gateway start against stand-in gateways (shell scripts in the place of node):
// what it is given, and what happens when it ends early, never answers or the user
// signs out while it starts.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlix/agent_runtime/attach_or_spawn.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/session_migration.h"
#include "vorlix/agent_runtime/spawn.h"
#include "vorlix/files/files.h"
#include "vorlix/session/ipc.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"
#include "fake_gateway.h"
#include "gateway_scripts.h"
#include "spawn_fixture.h"

namespace vorlix::agent_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::alive;
using testing::Spawn;
using testing::wait_for;

TEST_F(Spawn, AGatewayThatEndsAtOnceIsReportedWithItsLog) {
  // Writes 30 numbered lines, more than the report quotes, and ends with a status that the message
  // must repeat.
  gateway("i=0; while [ $i -lt 30 ]; do echo line $i >&2; i=$((i+1)); done\nexit 3\n");
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:1", 1);
  // The proxy variable is set only around this call, so that the gateway's environment can be seen
  // to lack it while the test's own had it.
  auto r = spawn(quick(), "");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(r);
  const auto log = runtime_dir() / "logs" / "openclaw-stderr.log";
  std::string tail;
  for (int i = 10; i < 30; ++i) tail += (i > 10 ? "\n" : "") + fmt::format("line {}", i);
  EXPECT_EQ(r.error().full(), "openclaw 进程立即退出 (exit status: 3)\nstderr 末尾:\n" + tail + "\n完整日志: " + log.string());
  EXPECT_FALSE(fs::exists(runtime_dir() / kPidFile)) << "nothing is published";

  // What it was given.
  auto env = environment();
  const auto root = openclaw_user_root("u1:e1").value();
  EXPECT_TRUE(env["PATH"].starts_with((home.path() / ".local" / "bin").string() + ":")) << env["PATH"];
  // Absence is asked with contains(), because operator[] would add the missing key with an empty
  // value.
  EXPECT_FALSE(env.contains("HTTPS_PROXY"));
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(env["VORLIX_USER_JWT"], "");
  // The base is handed on exactly as given, both slashes included; only the URLs derived from it
  // below have them cut off before /api/v1 is added.
  EXPECT_EQ(env["VORLIX_CORE_BASE"], cloud.base() + "//");
  EXPECT_EQ(env["VORLIX_CORE_BASE_URL"], cloud.base() + "/api/v1");
  EXPECT_EQ(env["VORLIX_LLM_OPENAI_BASE_URL"], cloud.base() + "/api/v1/platform/llm/openai/v1");
  EXPECT_EQ(env["OPENCLAW_CONFIG_PATH"], (root / ".openclaw" / "openclaw.json").string());
  EXPECT_EQ(env["OPENCLAW_STATE_DIR"], (root / ".openclaw" / "state").string());
  EXPECT_EQ(env["OPENCLAW_HOME"], root.string());
  EXPECT_EQ(env["VORLIX_AGENT_HOME"], (root / "openclaw-agents").string());
  // The gateway learns which process started it. The coordinator uses this to tell a gateway whose
  // app still runs from one left behind.
  EXPECT_EQ(env["VORLIX_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["OPENCLAW_GATEWAY_TOKEN"].size(), 64u);
  EXPECT_FALSE(env.contains("VORLIX_DEFAULT_PROVIDER"));
  EXPECT_TRUE(cloud.requests().empty()) << "an empty token pulls nothing";

  // The configuration holds the token and the channels' secrets: this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(env["OPENCLAW_CONFIG_PATH"].c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto doc = ConfigDoc::parse(files::read_all(env["OPENCLAW_CONFIG_PATH"]).value());
  // The token reaches the gateway in its environment alone.
  EXPECT_EQ(doc["gateway"]["auth"], ConfigDoc({{"mode", "token"}}));
  EXPECT_EQ(doc["agents"]["defaults"]["model"]["primary"], "openai/gpt-6-astra");
  // Compared as a whole object, so an additional logging member would fail here too; the objects
  // below are compared in the same way.
  EXPECT_EQ(doc["logging"], ConfigDoc({{"file", (runtime_dir() / "logs" / kGatewayLogFile).string()}}))
      << "the gateway logs into this user's folder";
  EXPECT_EQ(doc["models"]["catalogRefresh"], ConfigDoc({{"enabled", false}})) << "no catalogue refresh at start";
  EXPECT_EQ(doc["update"], ConfigDoc({{"checkOnStart", false}})) << "no update check at start";
  EXPECT_EQ(doc["plugins"]["entries"]["codex"], ConfigDoc({{"enabled", false}}))
      << "the OpenAI harness this runtime lacks is not installed at start";
}

TEST_F(Spawn, ACoreBaseThatAlreadyNamesTheApiRootIsNotGivenItTwice) {
  gateway("exit 3\n");
  ASSERT_FALSE(spawn(quick(), "", "2026.10.2", cloud.base() + "/api/v1/"));
  auto env = environment();
  // Here too the base is passed on untouched, with its slash, while the derived URL loses the
  // slash and gains no second /api/v1.
  EXPECT_EQ(env["VORLIX_CORE_BASE"], cloud.base() + "/api/v1/");
  EXPECT_EQ(env["VORLIX_CORE_BASE_URL"], cloud.base() + "/api/v1");
  EXPECT_EQ(env["VORLIX_LLM_OPENAI_BASE_URL"], cloud.base() + "/api/v1/platform/llm/openai/v1");
}

TEST_F(Spawn, AGatewayThatNeverAnswersIsStoppedWithItsGroup) {
  // `$!` is the pid of the background sleep, not of the shell, so the file names a grandchild of
  // this test. `wait` keeps the shell itself running, which makes this a gateway that is alive but
  // never answers.
  gateway("sleep 1000 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  auto r = spawn(quick());
  ASSERT_FALSE(r);
  // The 3s in the text is readiness_limit from quick().
  EXPECT_EQ(r.error().full(), "openclaw failed health check: openclaw runtime token mismatch / health probe failed: /_health not 2xx within 3s");
  std::string helper = files::read_all(pid_file).value_or("0");
  // Polled because the helper is no child of this process: once its shell is gone, another process
  // has to reap it, and until then its pid still exists.
  EXPECT_TRUE(wait_for([&] { return !alive(std::stoi(helper)); })) << "the gateway's own children end too";
  EXPECT_FALSE(fs::exists(runtime_dir() / kPidFile));
}

TEST_F(Spawn, AGatewayThatEndsWhileStartingAndASignOut) {
  // One second outlasts the early exit pause of 300ms, so this end is noticed while waiting for
  // readiness and is reported in other words than an immediate exit.
  gateway("sleep 1\nexit 4\n");
  auto r = spawn(quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "openclaw failed health check: openclaw exited before becoming ready (exit status: 4)");

  // The user signs out while the gateway starts: it is stopped.
  gateway("echo $$ > '" + pid_file.string() + "'\nsleep 1000 &\nwait\n");
  auto settings = quick();
  // Longer than the 60s that the thread below may wait, so the sign-out ends the start and not the
  // time limit.
  settings.readiness_limit = 120s;
  // spawn() blocks this thread, so the sign-out needs one of its own. It waits for the pid file,
  // which shows that the gateway's script is already running.
  std::thread sign_out([&] {
    if (wait_for([&] { return fs::exists(pid_file); })) (void)session::ipc::clear_session_credential();
  });
  r = spawn(settings);
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would
  // terminate the whole program.
  sign_out.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "openclaw failed health check: OpenClaw session identity changed");
  // `$$` is the gateway's shell itself. It must be gone by the time the start returns, so this is
  // asked once and not polled.
  EXPECT_FALSE(alive(std::stoi(files::read_all(pid_file).value_or("0"))));
}

TEST_F(Spawn, MissingProgramsAndTheSmallRules) {
  // gateway() was not called, so the runtime has its script and package.json but no node.
  auto r = spawn(quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "node binary not found at " + (runtime / "node").string());

  // The user's directory goes in front and the rest is kept as it is, the empty entry between the
  // two colons included. With no PATH at all, no colon is added either.
  EXPECT_EQ(path_with_user_cli("/h", std::string("/usr/bin::/bin")), "/h/.local/bin:/usr/bin::/bin");
  EXPECT_EQ(path_with_user_cli("/h", std::nullopt), "/h/.local/bin");
  // A colon separates the entries of PATH, so a home that contains one cannot be expressed there
  // and is refused.
  EXPECT_FALSE(path_with_user_cli("/h:x", std::nullopt));
  // The lowest supported version is 22.12. A higher major passes with any minor, and the patch
  // number may be missing, but the minor may not: "22" alone is refused.
  for (auto v : {"v22.12.0", "22.12.0", "23.0.0", "v24.1"}) EXPECT_TRUE(node_version_supported(v)) << v;
  for (auto v : {"v22.11.0", "22", "v21.99.0", "nonsense", ""}) EXPECT_FALSE(node_version_supported(v)) << v;
  EXPECT_EQ(provider_key_variable("moonshotai-cn"), "MOONSHOT_API_KEY");
  // Provider names are matched with their case, so "OpenAI" finds nothing.
  EXPECT_FALSE(provider_key_variable("OpenAI"));
  EXPECT_EQ(readiness_timeout("2026.10.2", runtime / "openclaw.mjs").value(), 300s);
  EXPECT_EQ(readiness_timeout("2026.9.1", home.path() / "x" / "openclaw.mjs").value(), 30s);

  // The state of the time before per-user roots moves once.
  const auto legacy = home.path() / ".vorlix" / ".openclaw";
  fs::create_directories(legacy / "state");
  const auto root = home.path() / "root";
  migrate_legacy_openclaw_if_needed(root);
  EXPECT_TRUE(fs::exists(root / ".openclaw" / "state"));
  EXPECT_FALSE(fs::exists(legacy));
  // The old directory is made again while the new root already has its state; the second call must
  // leave both alone.
  fs::create_directories(legacy);
  migrate_legacy_openclaw_if_needed(root);
  EXPECT_TRUE(fs::exists(legacy)) << "nothing moves over an existing root";
}

TEST_F(Spawn, AStartPastItsTimeLimitLeavesNothingRunning) {
  // An installed runtime whose gateway never answers; the cloud is out of reach, so the
  // newest installed runtime is used.
  const auto installed = vorlix_home().value() / "openclaw" / "2026.10.2";
  // attach_or_spawn chooses the runtime itself from the installed versions, so this one is laid
  // out by hand under vorlix_home() and not in the fixture's own directory.
  fs::create_directories(installed);
  std::ofstream(installed / "openclaw.mjs") << "// gateway\n";
  std::ofstream(installed / "package.json") << R"({"version": "2026.10.2"})";
  std::ofstream(installed / "node") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nsleep 1000 &\nwait\n";
  fs::permissions(installed / "node", fs::perms::owner_all);
  CoordinatorSettings settings;
  settings.spawn = quick();
  // Far above the spawn_limit of 15s, so that the overall limit ends this start and the readiness
  // wait does not.
  settings.spawn.readiness_limit = 600s;
  settings.spawn_limit = 15s;  // the gateway is under way long before
  SpawnOpts opts{"", "http://127.0.0.1:1", "u1:e1", std::string("e1")};
  auto r = testsupport::block_on(attach_or_spawn(testsupport::run_time(), std::move(opts), settings));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "openclaw spawn 超时(1800s),已释放单例锁;请重试");
  // Without this the check below would prove nothing, since a gateway that was never started is
  // not alive either.
  ASSERT_TRUE(fs::exists(pid_file)) << "the gateway had been started";
  EXPECT_FALSE(alive(std::stoi(files::read_all(pid_file).value_or("0"))));
  EXPECT_FALSE(fs::exists(runtime_dir() / kPidFile));
  // The outer result tells whether the attempt worked, the inner value whether the lock was
  // obtained; a lock still held elsewhere would show in the second.
  auto lock = SpawnLock::try_acquire();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(*lock) << "the spawn lock is free again";
}

// A healthy gateway of this user whose app is gone (it was never stopped) is replaced:
// the start stops it and starts its own. One whose app still runs is attached to.
TEST_F(Spawn, AGatewayThatOutlivedItsAppIsStoppedNotAttached) {
  const auto installed = vorlix_home().value() / "openclaw" / "2026.10.2";
  fs::create_directories(installed);
  std::ofstream(installed / "openclaw.mjs") << "// gateway\n";
  std::ofstream(installed / "package.json") << R"({"version": "2026.10.2"})";
  // The runtime for a fresh start ends at once, so a start that does not attach fails with a spawn
  // error. That error is how the loop below recognises the replacement.
  std::ofstream(installed / "node") << "#!/bin/sh\nexit 3\n";
  fs::permissions(installed / "node", fs::perms::owner_all);
  // Gives the pid of a process that has surely ended: it is waited for before its pid is used as
  // the app that is gone.
  auto ended = process::command("/bin/true").spawn();
  ASSERT_TRUE(ended);
  (void)ended->wait();
  const pid_t gone_app = ended->pid();

  // The two rounds differ only in the parent pid given to the gateway: this running test or the
  // ended process.
  for (const bool app_gone : {false, true}) {
    testing::FakeGateway answering("tok");
    ::setenv("VORLIX_PARENT_PID", std::to_string(app_gone ? gone_app : ::getpid()).c_str(), 1);
    // The child takes VORLIX_PARENT_PID from the environment at its start, so the variable is set
    // just before this line and cleared right after it.
    testing::ListeningGateway gateway_process(home.path() / (app_gone ? "orphan" : "owned"), answering.port());
    ::unsetenv("VORLIX_PARENT_PID");
    // Checks the setup first: were the process not recognised as a gateway, the outcome below
    // would have another cause than the missing app.
    ASSERT_TRUE(is_gateway_process(gateway_process.pid()));
    EXPECT_EQ(is_orphan_gateway(gateway_process.pid()), app_gone);
    const auto dir = runtime_dir();
    fs::create_directories(dir);
    // These four files are what a running gateway leaves for later starts: its pid, its port, its
    // token and the user it belongs to. All of them match here, so only the missing app can speak
    // against attaching.
    std::ofstream(dir / kPidFile) << gateway_process.pid();
    std::ofstream(dir / kPortFile) << answering.port();
    std::ofstream(dir / kTokenFile) << "tok";
    std::ofstream(dir / kUserKeyFile) << "u1:e1";

    CoordinatorSettings settings;
    settings.spawn = quick();
    SpawnOpts opts{"", "http://127.0.0.1:1", "u1:e1", std::string("e1")};
    auto r = testsupport::block_on(attach_or_spawn(testsupport::run_time(), std::move(opts), settings));
    if (!app_gone) {
      ASSERT_TRUE(r) << r.error().display();
      // An endpoint in the result means that the start attached; no process was started.
      EXPECT_TRUE(std::holds_alternative<OpenclawEndpoint>(*r));
      EXPECT_TRUE(gateway_process.running()) << "a gateway whose app runs is left running";
    } else {
      ASSERT_FALSE(r) << "attached to a gateway nobody stops any more";
      EXPECT_EQ(r.error().kind, RuntimeErrc::spawn) << r.error().display();
      EXPECT_TRUE(gateway_process.ends()) << "the orphan was stopped";
    }
  }
}

// Files left by an app killed outright name a port another process may hold now. The
// token goes only to the listener the pid file's gateway holds; otherwise the start
// clears the files and starts a gateway of its own, and the listener there hears nothing.
TEST_F(Spawn, TheTokenGoesOnlyToTheGatewayTheFilesName) {
  const auto installed = vorlix_home().value() / "openclaw" / "2026.10.2";
  // A trace of the fresh start: the installed node appends its arguments here and ends, so the
  // file's existence shows that a start was tried.
  const auto started = home.path() / "fresh-start";
  fs::create_directories(installed);
  std::ofstream(installed / "openclaw.mjs") << "// gateway\n";
  std::ofstream(installed / "package.json") << R"({"version": "2026.10.2"})";
  std::ofstream(installed / "node") << "#!/bin/sh\necho \"$@\" >> '" << started.string() << "'\nexit 3\n";
  fs::permissions(installed / "node", fs::perms::owner_all);

  auto ended = process::command("/bin/true").spawn();
  ASSERT_TRUE(ended);
  (void)ended->wait();
  auto unrelated = process::command("sleep").arg("1000").spawn();
  ASSERT_TRUE(unrelated);
  // Ends the sleep on every way out of the test, also when an ASSERT returns early. It is declared
  // after `unrelated` and therefore destroyed before it.
  struct Reap {
    process::Child& child;
    ~Reap() {
      ::kill(child.pid(), SIGKILL);
      (void)child.wait();
    }
  } reap{*unrelated};
  ::setenv("VORLIX_PARENT_PID", std::to_string(::getpid()).c_str(), 1);
  // Started with this test as its app, so it counts as a gateway with a living owner and not as
  // one left behind.
  testing::ScriptProcess our_gateway(home.path() / "ours", testing::kPoliteGateway);
  ::unsetenv("VORLIX_PARENT_PID");
  ASSERT_TRUE(is_gateway_process(our_gateway.pid()));

  struct Case {
    const char* name;
    pid_t pid;  // what the pid file names; the listener is this test's own
  };
  // Each case breaks the link between the pid file and the listener in another place: no such
  // process, a process that is no gateway, the holder of the port itself being no gateway, and a
  // true gateway that does not hold the port.
  const Case cases[] = {
      {"the pid is of a process that has ended", ended->pid()},
      {"the pid was reused by an unrelated process", unrelated->pid()},
      {"the pid names the listening process, which is not the gateway", ::getpid()},
      {"this user's gateway runs, another process listens on its port", our_gateway.pid()},
  };
  for (const auto& c : cases) {
    // A new listener for each case, so its counters start from nothing and its port is its own.
    testing::FakeGateway impostor("tok");
    const auto dir = runtime_dir();
    fs::create_directories(dir);
    std::ofstream(dir / kPidFile) << c.pid;
    std::ofstream(dir / kPortFile) << impostor.port();
    std::ofstream(dir / kTokenFile) << "tok";
    std::ofstream(dir / kUserKeyFile) << "u1:e1";
    // Removes the trace of the case before; otherwise the check for a fresh start would pass on
    // the old file.
    fs::remove(started);

    CoordinatorSettings settings;
    settings.spawn = quick();
    SpawnOpts opts{"", "http://127.0.0.1:1", "u1:e1", std::string("e1")};
    auto r = testsupport::block_on(attach_or_spawn(testsupport::run_time(), std::move(opts), settings));
    ASSERT_FALSE(r) << c.name << ": attached to the listener";
    EXPECT_EQ(r.error().kind, RuntimeErrc::spawn) << c.name << ": " << r.error().display();
    EXPECT_TRUE(fs::exists(started)) << c.name << ": no fresh start";
    EXPECT_EQ(impostor.peer.upgrade_targets(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(impostor.peer.received(), std::vector<std::string>{}) << c.name;
    // Stricter than the two checks above: not even a connection was made, so ownership of the port
    // is settled without asking the listener.
    EXPECT_EQ(impostor.accepted(), 0) << c.name;
    for (const char* name : {kPidFile, kPortFile, kTokenFile}) {
      EXPECT_FALSE(fs::exists(dir / name)) << c.name << ": " << name << " was left";
    }
  }
  // Only the last case names this gateway in the pid file. It is stopped with its whole group,
  // although it was not the one listening.
  EXPECT_TRUE(our_gateway.group_ends()) << "the gateway that lost its port was stopped by the clean-up";
  EXPECT_EQ(::kill(unrelated->pid(), 0), 0) << "an unrelated process is never signalled";
}

// History of the older layout under the user's root, and the runtime's conversion script.
class SpawnWithHistory : public Spawn {
 protected:
  fs::path root;
  fs::path sessions;
  fs::path backups;
  void SetUp() override {
    // The base comes first: it signs the user in and creates the runtime directory that gateway()
    // below writes to.
    Spawn::SetUp();
    root = openclaw_user_root("u1:e1").value();
    sessions = root / ".openclaw" / "agents" / "main" / "sessions" / "sessions.json";
    backups = root / ".migration-backups";
    fs::create_directories(sessions.parent_path());
    // The older layout keeps sessions in this JSON file. Its presence is what makes a conversion
    // necessary, as the last test shows by removing it.
    std::ofstream(sessions) << R"({"s1": {"updatedAt": 1}})";
    // A gateway that ends at once gives a recognisable error, so the tests can tell a start that
    // got past the conversion from one that was stopped by it.
    gateway("exit 3\n");
  }
  void script(const std::string& body) { std::ofstream(runtime / kMigrationScript) << body; }
  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    // No directory means that no backup was ever tried, and that counts as none.
    if (!fs::exists(backups)) return out;
    for (const auto& e : fs::directory_iterator(backups)) {
      if (e.path().string().ends_with(".tar.gz")) out.push_back(e.path());
    }
    return out;
  }
  // The bytes of one file inside a backup.
  std::string archived(const fs::path& archive, const std::string& name) {
    // -O writes the member to standard output instead of the disk, and the output is capped at 64
    // MiB (64 << 20 bytes).
    auto listed = process::command("tar").arg("-xzOf").arg(archive.string()).arg(name).output(64 << 20, std::chrono::minutes(10));
    // A tar that could not be run gives an empty text, which differs from the contents the tests
    // expect and so fails them.
    return listed ? listed->stdout_text : "";
  }
};

TEST_F(SpawnWithHistory, IsConvertedAfterABackupBeforeTheGatewayStarts) {
  // Plays a successful conversion: it notes on stderr whether the configuration already exists,
  // moves the old history away and prints the report on stdout, with ready true and no issues.
  script("test -f \"$OPENCLAW_CONFIG_PATH\" && echo 'configuration written' >&2\n"
         "mv '" + sessions.string() + "' '" + sessions.string() + ".sqlite'\n"
         "echo '{\"ready\": true, \"totals\": {\"issues\": 0}}'\n");
  auto r = spawn(quick());
  ASSERT_FALSE(r);
  // The conversion comes before the gateway, so reaching the gateway's own early exit means that
  // the conversion was accepted.
  EXPECT_TRUE(r.error().full().starts_with("openclaw 进程立即退出")) << "the gateway ran after the conversion: "
                                                                    << r.error().full();
  EXPECT_TRUE(fs::exists(sessions.string() + ".sqlite"));
  auto made = archives();
  ASSERT_EQ(made.size(), 1u);
  // The script has moved the file away by now, so finding the old bytes in the archive shows that
  // the backup was made first.
  EXPECT_EQ(archived(made[0], ".openclaw/agents/main/sessions/sessions.json"), R"({"s1": {"updatedAt": 1}})");
  // The script's stderr is kept beside the backup. This line is there only if the configuration
  // had been written before the script ran.
  EXPECT_EQ(files::read_all(diagnostics_dir_of(made[0]) / "migration.stderr").value(), "configuration written\n");

  // Converted history is not converted again.
  r = spawn(quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("openclaw 进程立即退出")) << r.error().full();
  // The first run left no sessions.json, so the second finds nothing to convert and makes no
  // further backup.
  EXPECT_EQ(archives().size(), 1u);
}

TEST_F(SpawnWithHistory, AFailedConversionStopsTheStartAndLosesNothing) {
  // History that cannot be parsed must still be backed up byte for byte, so the check of the
  // archive below expects this very text.
  std::ofstream(sessions) << "{truncated";
  // Reports failure in both ways a conversion can: ready is false with one issue counted, and the
  // exit status is not zero.
  script("echo 'sessions.json: unreadable' >&2\necho '{\"ready\": false, \"totals\": {\"issues\": 1}}'\nexit 2\n");
  auto r = spawn(quick());
  ASSERT_FALSE(r);
  auto made = archives();
  ASSERT_EQ(made.size(), 1u);
  // The message carries both paths, so the user can find the backup and the script's output
  // without searching.
  EXPECT_EQ(r.error().full(), "history migration refused; backup: " + made[0].string() + "; diagnostics: " +
                                  diagnostics_dir_of(made[0]).string() +
                                  ": official session migration did not complete cleanly");
  EXPECT_FALSE(fs::exists(env_dump)) << "no gateway was started";
  EXPECT_EQ(files::read_all(sessions).value(), "{truncated") << "the history stays where it was";
  EXPECT_EQ(archived(made[0], ".openclaw/agents/main/sessions/sessions.json"), "{truncated");
  // The configuration is written before the conversion and stays in place after the refusal.
  EXPECT_TRUE(fs::exists(root / ".openclaw" / "openclaw.json"));

  // A runtime without the script refuses too, naming the backup it made.
  fs::remove(runtime / kMigrationScript);
  r = spawn(quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("this runtime lacks the guarded desktop migration entry")) << r.error().full();
  // The backup is made before the script is looked for, so this refusal adds a second archive to
  // the one from the failed conversion.
  EXPECT_EQ(archives().size(), 2u);
}

TEST_F(SpawnWithHistory, AnOlderRuntimeOrNoHistoryNeedsNoConversion) {
  // An older runtime reads the history as it is.
  auto r = spawn(quick(), "jwt-1", "2026.9.1");
  // The version passed in decides, not the package.json of the fixture, which still says
  // 2026.10.2. No conversion script exists here, so an attempt to convert would have given the
  // refusal of a runtime that lacks it.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("openclaw 进程立即退出")) << r.error().full();
  EXPECT_FALSE(fs::exists(backups));

  // A keyed runtime without history of the older layout: no backup either.
  fs::remove(sessions);
  // The directory now holds only a file of the newer kind, so the runtime's version alone does not
  // call for a conversion; old history must be there as well.
  std::ofstream(sessions.parent_path() / "sessions.sqlite") << "";
  r = spawn(quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("openclaw 进程立即退出")) << r.error().full();
  EXPECT_FALSE(fs::exists(backups));
}

}  // namespace
}  // namespace vorlix::agent_runtime
