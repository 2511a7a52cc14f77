/*
 * Gives a test a fresh directory under /tmp for as long as an object lives, and deletes it
 * afterwards. TempHome also points the home and data variables at it and puts the old values back
 * at the end. The environment belongs to the whole process, so nested TempHome objects must end in
 * reverse order and no other thread may use the environment meanwhile.
 */
#include "vorlix/testsupport/temp_home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "environment.h"

namespace vorlix::testsupport {
namespace {

std::filesystem::path make_temp_dir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Thrown while the members are being set up, so a failed TempHome has changed no variable.
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;  // a destructor has nobody to report to
  std::filesystem::remove_all(path, ignored);
}

constexpr const char* kHome = "HOME";
constexpr const char* kXdgData = "XDG_DATA_HOME";
constexpr const char* kRuntimeDir = "VORLIX_SESSION_RUNTIME_DIR";

}  // namespace

TempHome::TempHome()
    : path_(make_temp_dir("vorlix-home-")),
      old_home_(read_env(kHome)),
      old_xdg_(read_env(kXdgData)),
      old_runtime_(read_env(kRuntimeDir)) {
  ::setenv(kHome, path_.c_str(), 1);
  ::setenv(kXdgData, (path_ / ".local" / "share").c_str(), 1);
  // A runtime directory inherited from the developer's session would escape the fresh home.
  ::unsetenv(kRuntimeDir);
}

TempHome::~TempHome() {
  restore_env(kHome, old_home_);
  restore_env(kXdgData, old_xdg_);
  restore_env(kRuntimeDir, old_runtime_);
  remove_tree(path_);
}

TempDir::TempDir() : path_(make_temp_dir("vorlix-tmp-")) {}

TempDir::~TempDir() { remove_tree(path_); }

}  // namespace vorlix::testsupport
