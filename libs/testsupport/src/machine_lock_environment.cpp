// Linked into the test programs that share a machine resource with every other test run
// on the machine (vorlix_test's RESOURCE_LOCK): before the first test it takes the
// machine-wide lock that ctest names in VORLIX_TEST_MACHINE_LOCK, and holds it until the
// program ends. ctest's own resource lock keeps such tests apart within one run; this
// lock keeps them apart from those of another checkout's run at the same time (account
// browsers started by the launch engine take DevTools ports from 9100 up, as the app's
// own launches do, and would find each other's browser there). Run by hand, without
// the variable, the program takes no lock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "vorlix/files/lock.h"

namespace vorlix::testsupport {
namespace {

// Every user's test runs see the same directory, whatever their TMPDIR.
constexpr char kLockDirectory[] = "/tmp/vorlix-test-locks";
// Far beyond any one test: ctest's own time limit ends a program that waits too long.
constexpr auto kWaitLimit = std::chrono::hours(1);

class MachineLock : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("VORLIX_TEST_MACHINE_LOCK");
    if (!name || !*name) return;
    const auto file = std::filesystem::path(kLockDirectory) / (std::string(name) + ".lock");
    lock_ = files::FlockFile::lock_within(file, kWaitLimit, std::chrono::milliseconds(100));
    ASSERT_TRUE(lock_) << "the machine-wide test lock " << file << " was not taken";
  }
  void TearDown() override { lock_.reset(); }

 private:
  std::optional<files::FlockFile> lock_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new MachineLock);

}  // namespace
}  // namespace vorlix::testsupport
