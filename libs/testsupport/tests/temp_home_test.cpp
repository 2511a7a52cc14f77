/*
 * Checks that a TempHome gives the process a fresh, empty home through the environment and undoes
 * this at its end, and that a TempDir goes with its contents. Each test copies the path out of an
 * inner scope, so the disk can be looked at once the destructors have run. The SavedEnv objects
 * stand outside that scope and so act last.
 */
#include "vorlix/testsupport/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "environment.h"

namespace vorlix::testsupport {
namespace {

namespace fs = std::filesystem;
using testing_env::env;

// Puts the test process's own values back, whatever the test did to them.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name), value_(env(name)) {}
  // No value means the variable was not set, so it is unset again rather than left as an empty
  // string.
  ~SavedEnv() { value_ ? ::setenv(name_, value_->c_str(), 1) : ::unsetenv(name_); }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object, as string literals do.
  const char* name_;
  std::optional<std::string> value_;
};

// HOME set and XDG_DATA_HOME unset beforehand checks that both ways back are restored.
TEST(TempHome, SetsEnvironmentAndRestoresIt) {
  SavedEnv saved[] = {SavedEnv("HOME"), SavedEnv("XDG_DATA_HOME"), SavedEnv("VORLIX_SESSION_RUNTIME_DIR")};
  ::setenv("HOME", "/home/before", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("VORLIX_SESSION_RUNTIME_DIR", "/run/before", 1);
  fs::path path;
  {
    TempHome home;
    path = home.path();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(env("HOME"), path.string());
    EXPECT_EQ(env("XDG_DATA_HOME"), (path / ".local" / "share").string());
    EXPECT_EQ(env("VORLIX_SESSION_RUNTIME_DIR"), std::nullopt);
    // A nested tree with a file in it shows that the removal is recursive.
    fs::create_directories(path / ".local" / "share" / "vorlix");
    std::ofstream(path / ".local" / "share" / "vorlix" / "file") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(env("HOME"), "/home/before");
  EXPECT_EQ(env("XDG_DATA_HOME"), std::nullopt);
  EXPECT_EQ(env("VORLIX_SESSION_RUNTIME_DIR"), "/run/before");
}

TEST(TempDir, FreshDirectoryRemovedWithContents) {
  fs::path first_path;
  {
    TempDir first;
    // Both are alive at once, so neither may take the other's path.
    TempDir second;
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(fs::is_empty(first.path()));
    fs::create_directories(first.path() / "a" / "b");
  }
  EXPECT_FALSE(fs::exists(first_path));
}

}  // namespace
}  // namespace vorlix::testsupport
