/*
 * Exercises the session lock within one process, from a second thread and against a helper
 * process. The helper prints "held" once it owns the lock, so the tests that use it read that line
 * before they try the lock themselves. An attempt has two layers: the outer one fails on an error,
 * and the inner one is empty when the lock is merely busy.
 */
#include "vorlix/session/lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace vorlix::session {
namespace {

using testing::Peer;
using testing::SessionTest;
using testing::write_text;

TEST_F(SessionTest, LockExcludesASecondHolderInTheSameProcess) {
  auto first = lock::SessionLock::try_acquire();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::exists(file(kLockFileName)));

  auto second = lock::SessionLock::try_acquire();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a second open of the lock file must see it busy";

  // Another thread is excluded the same way.
  bool other_thread_got_it = true;
  std::thread([&] { other_thread_got_it = lock::acquire_with_timeout(0).has_value(); }).join();
  EXPECT_FALSE(other_thread_got_it);

  // Emptying the inner optional destroys the holder, which must free the lock for the next
  // attempt.
  first->reset();
  EXPECT_TRUE(lock::acquire_with_timeout(0).has_value());
  EXPECT_TRUE(fs::exists(file(kLockFileName))) << "the lock file is never removed";
}

TEST_F(SessionTest, LockHeldByAnotherProcess) {
  std::optional<Peer> peer(std::in_place, std::vector<std::string>{"hold", "60000"});
  ASSERT_EQ(peer->line(), "held");

  EXPECT_FALSE(lock::acquire_with_timeout(0).has_value()) << "one attempt, at once";
  EXPECT_FALSE(lock::acquire_with_timeout(200).has_value());

  peer.reset();  // killed: the system drops its lock
  EXPECT_TRUE(lock::acquire_with_timeout(2000).has_value());
}

TEST_F(SessionTest, LockReleasedWhenTheHolderExits) {
  Peer peer({"hold", "100"});
  ASSERT_EQ(peer.line(), "held");
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_TRUE(lock::acquire_with_timeout(0).has_value());
}

TEST_F(SessionTest, LockFileThatCannotBeCreated) {
  write_text(home_.path() / "plain-file", "x");
  // Nothing can be created below a regular file, even by root, so the failure does not hang on
  // permissions.
  setenv(kRuntimeDirEnv, (home_.path() / "plain-file" / "runtime").c_str(), 1);
  auto attempt = lock::SessionLock::try_acquire();
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().message(), "session io: Not a directory");
  EXPECT_FALSE(lock::acquire_with_timeout(120).has_value());
}

}  // namespace
}  // namespace vorlix::session
