// Linked into every test program: before the first test it gives the program a temporary
// directory of its own as TMPDIR, and removes it when the program ends. Programs of one
// user otherwise share /tmp, and what the product keeps there per user (the Playwright
// tool's sessions and sockets, the tray's icons) is then one store for every test program
// running at the same time: an app started by one program takes another program's live
// sessions for its own leftovers and ends them. Set once per process, before any test,
// as GLib reads the variable once and keeps it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlix::testsupport {
namespace {

class TempDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    // Short: socket paths beneath it are bounded.
    std::string pattern = "/tmp/vorlix-t-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern << ": " << std::strerror(errno);
    dir_ = pattern;
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new TempDirectory);

}  // namespace
}  // namespace vorlix::testsupport
