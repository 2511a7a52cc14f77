/*
 * Checks the path functions under a changed process environment; a scoped guard sets each variable
 * and restores its former state, so cases do not affect one another.
 */
#include "vorlix/paths/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlix::paths {
namespace {

// Sets or unsets one environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while "" leaves it set but empty; AppDataDir covers both.
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, VorlixDirFollowsHome) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(vorlix_dir().value(), fs::path("/home/u/.vorlix"));
  EXPECT_EQ(vorlix_runtime_dir().value(), fs::path("/home/u/.vorlix/runtime"));
}

TEST(Paths, EmptyHomeFallsBackToUserDatabase) {
  ScopedEnv home("HOME", "");
  auto found = home_dir();
  ASSERT_TRUE(found.has_value());  // the test user has a passwd entry
  // The real home differs by machine, so no exact path is expected.
  EXPECT_FALSE(found->empty());
  EXPECT_NE(*found, fs::path(""));
}

TEST(Paths, AppDataDir) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* expected;
  };
  const Case cases[] = {
      {"default under .local/share", nullptr, "/home/u/.local/share/com.vorlix.seller"},
      {"absolute XDG_DATA_HOME", "/data/x", "/data/x/com.vorlix.seller"},
      {"relative XDG_DATA_HOME is ignored", "rel/dir", "/home/u/.local/share/com.vorlix.seller"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/u/.local/share/com.vorlix.seller"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    // Destroyed at the end of each pass, before the next case sets its value.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(app_data_dir().value(), fs::path(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::paths
