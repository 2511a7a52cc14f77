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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/files/lock.h"

namespace vorlix::testsupport {
namespace {

// Every user's test runs see the same directory, whatever their TMPDIR.
constexpr char kLockDirectory[] = "/tmp/vorlix-test-locks";
// Far beyond any one test: ctest's own time limit ends a program that waits too long.
constexpr auto kWaitLimit = std::chrono::hours(1);

// The variable names one lock or several, separated by commas; they are taken in the
// order of their names, so that two programs wanting the same two never wait on each other.
class MachineLock : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* value = std::getenv("VORLIX_TEST_MACHINE_LOCK");
    if (!value || !*value) return;
    std::set<std::string> names;
    for (std::string_view rest = value; !rest.empty();) {
      const auto comma = rest.find(',');
      if (const auto name = rest.substr(0, comma); !name.empty()) names.emplace(name);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    for (const auto& name : names) {
      const auto file = std::filesystem::path(kLockDirectory) / (name + ".lock");
      auto lock = files::FlockFile::lock_within(file, kWaitLimit, std::chrono::milliseconds(100));
      ASSERT_TRUE(lock) << "the machine-wide test lock " << file << " was not taken";
      locks_.push_back(std::move(*lock));
    }
  }
  void TearDown() override { locks_.clear(); }

 private:
  std::vector<files::FlockFile> locks_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new MachineLock);

}  // namespace
}  // namespace vorlix::testsupport
