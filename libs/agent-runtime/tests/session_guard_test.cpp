/*
 * Checks that a gateway serves only the user who is signed in. ensure_current_identity compares a
 * caller's key with the stored session, while reconcile_session_runtime compares the key recorded
 * beside the runtime files with that same session and stops the gateway on a mismatch. The
 * reconcile tests start a real script process, publish its pid, record its user and then
 * reconcile, all inside one temporary home that holds both the session and the runtime files.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gateway_scripts.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/session_guard.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/session/ipc.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime {
namespace {

namespace fs = std::filesystem;

void sign_in(const std::string& user_key) { ASSERT_TRUE(testsupport::store_signed_in_session(user_key)); }

bool guard_passes(std::string_view key) {
  auto r = ensure_current_identity(key);
  if (!r) {
    EXPECT_EQ(r.error().display(), "OpenClaw session identity changed");
  }
  return r.has_value();
}

TEST(SessionGuard, OnlyTheSignedInUsersKeyPasses) {
  testsupport::TempHome home;
  EXPECT_FALSE(guard_passes("u1:e1")) << "no session";
  sign_in("u1:e1");
  EXPECT_TRUE(guard_passes("u1:e1"));
  EXPECT_FALSE(guard_passes("u2:e1"));
  EXPECT_FALSE(guard_passes("U1:e1"));
  EXPECT_FALSE(guard_passes(""));
  ASSERT_TRUE(session::ipc::clear_session_credential());
  EXPECT_FALSE(guard_passes("u1:e1")) << "logged out";
}

TEST(SessionGuard, EmptyKeyFailsEvenAgainstAnEmptySessionKey) {
  testsupport::TempHome home;
  sign_in("");
  // Both sides are the empty string here, so a plain equality test would let it through; an empty
  // key has to be refused on its own account.
  EXPECT_FALSE(guard_passes(""));
}

class Reconcile : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path dir = vorlix_runtime_dir().value();
  testsupport::TempDir scripts;
  StopLimits limits{.clean_shutdown = std::chrono::seconds(60)};
};

TEST_F(Reconcile, StopsAGatewayBoundToAnotherUser) {
  sign_in("u2:e1");
  testing::ScriptProcess gw(scripts.path(), testing::kPoliteGateway);
  ASSERT_TRUE(publish_runtime_files(dir, {.pid = gw.pid(), .port = 18790, .token = "t"}));
  write_bound_user_key(dir, "u1:e1");
  ASSERT_TRUE(reconcile_session_runtime(limits));
  EXPECT_TRUE(gw.group_ends());
  EXPECT_FALSE(fs::exists(dir / kPidFile));
  EXPECT_EQ(read_bound_user_key(), "u1:e1");
}

TEST_F(Reconcile, LeavesTheSignedInUsersGatewayAndASpawnUnderWay) {
  sign_in("u1:e1");
  testing::ScriptProcess gw(scripts.path(), testing::kPoliteGateway);
  ASSERT_TRUE(publish_runtime_files(dir, {.pid = gw.pid(), .port = 18790, .token = "t"}));
  write_bound_user_key(dir, "u1:e1");
  ASSERT_TRUE(reconcile_session_runtime(limits));
  EXPECT_TRUE(fs::exists(dir / kPidFile));

  // Another user signs in while a spawn holds the lock: nothing is done now.
  sign_in("u2:e1");
  // The result has two layers: the call worked, and a lock was obtained rather than found busy.
  // The lock object has to stay in scope until the checks below are done.
  auto spawn = SpawnLock::try_acquire();
  ASSERT_TRUE(spawn && *spawn);
  ASSERT_TRUE(reconcile_session_runtime(limits));
  EXPECT_TRUE(fs::exists(dir / kPidFile));
  EXPECT_EQ(gw.group_size(), 2);
}

}  // namespace
}  // namespace vorlix::agent_runtime
