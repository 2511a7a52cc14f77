/*
 * Starts gateways from a temporary home and judges them by the traces their script leaves behind.
 * SetUp signs the user in and lays out a runtime that has no `node` yet, so a test calls gateway()
 * before spawn() unless it wants the missing program reported. spawn() blocks until the start has
 * succeeded or failed, and environment() has something to read only once the script has run.
 */
#pragma once
// The gateway start's fixture: a signed-in user, the loopback cloud and an installed
// runtime whose `node` is a shell script the test writes (it records its environment,
// then runs what the test gives it).

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/session_migration.h"
#include "vorlix/agent_runtime/spawn.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed ASSERT returns from this helper only; the failure is recorded, but the caller goes on.
inline void sign_in(const std::string& user_key) { ASSERT_TRUE(testsupport::store_signed_in_session(user_key)); }

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return testsupport::eventually(done, limit);
}

// Signal 0 delivers nothing and only asks whether the process exists. The guard matters because
// kill(0, ...) addresses the caller's own process group.
inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class Spawn : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  fs::path runtime = home.path() / "runtime-1";
  fs::path env_dump = home.path() / "gateway.env";
  fs::path pid_file = home.path() / "child.pid";

  void SetUp() override {
    sign_in("u1:e1");
    fs::create_directories(runtime);
    std::ofstream(runtime / "openclaw.mjs") << "// gateway\n";
    std::ofstream(runtime / "package.json") << R"({"version": "2026.10.2"})";
  }
  // The stand-in for node: records its environment, then runs `body`.
  // The runtime's history conversion script is run by /bin/sh as well.
  void gateway(const std::string& body) {
    // The conversion script leaves through exec before the dump is written, so the dump exists
    // only if the gateway itself was started.
    std::ofstream(runtime / "node") << "#!/bin/sh\n"
                                    << "case \"$1\" in *" << kMigrationScript << ") exec /bin/sh \"$@\";; esac\n"
                                    << "env > '" << env_dump.string() << "'\n"
                                    << body;
    fs::permissions(runtime / "node", fs::perms::owner_all);
  }
  // Short waits for gateways that are meant to fail; a test that needs more time raises the single
  // field.
  SpawnSettings quick() {
    SpawnSettings s;
    s.early_exit_pause = 300ms;
    s.readiness_limit = 3s;
    s.stop.clean_shutdown = 10s;
    return s;
  }
  StepResult<SpawnedRuntime> spawn(SpawnSettings settings, std::string jwt = "jwt-1", std::string version = "2026.10.2",
                                   std::optional<std::string> core_base = std::nullopt, StartRetryFn on_retry = {}) {
    // The default base ends in two slashes on purpose, to show that the URLs derived from it are
    // joined cleanly.
    SpawnOpts opts{std::move(jwt), core_base.value_or(cloud.base() + "//"), "u1:e1", std::string("e1")};
    return testsupport::block_on(spawn_runtime_impl(testsupport::run_time(), std::move(opts),
                                                    InstalledRuntime{runtime, std::move(version)}, std::nullopt, settings,
                                                    std::move(on_retry)));
  }
  std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    std::ifstream in(env_dump);
    for (std::string line; std::getline(in, line);) {
      // Splits at the first `=`, so A=b=c gives "b=c" for A. Without a dump the map is empty.
      auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  fs::path runtime_dir() { return vorlix_runtime_dir().value(); }
};

}  // namespace vorlix::agent_runtime::testing
