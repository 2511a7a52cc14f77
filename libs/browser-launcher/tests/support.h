#pragma once
// Small helpers shared by the launcher tests: a scoped environment variable, a
// stderr capture around one call, and an extension directory fixture.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/browser_launcher/spec.h"
#include "vorlix/files/files.h"

namespace vorlix::browser_launcher::testing_support {

// Sets (or, with nullopt, removes) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What `work` printed on stderr, alongside its result.
template <class Work>
auto with_stderr(Work work) {
  ::testing::internal::CaptureStderr();
  auto result = work();
  std::string printed = ::testing::internal::GetCapturedStderr();
  return std::pair{std::move(result), std::move(printed)};
}

using Args = std::vector<std::string>;

// The switches every start of a chromium-family browser begins with, for base_spec().
inline const Args kBase = {"--user-data-dir=/u", "--no-first-run", "--no-default-browser-check",
                           "--profile-directory=Profile_p1", "--remote-debugging-port=9222"};

// A launch of profile "p1" in "/u" on DevTools port 9222, nothing else set.
inline LaunchSpec base_spec() {
  LaunchSpec spec;
  spec.user_data_dir = "/u";
  spec.profile_id = "p1";
  spec.cdp_port = 9222;
  return spec;
}

// The parts' switches one after another.
inline Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += a + "\n";
  return out;
}

// An unpacked extension: a manifest with `manifest` as its text (none: no manifest
// file) and, when `ready`, the installer's readiness marker.
inline std::filesystem::path make_extension(const std::filesystem::path& dir, std::optional<std::string> manifest,
                                            bool ready = true) {
  EXPECT_TRUE(files::create_dirs(dir));
  if (manifest) {
    EXPECT_TRUE(files::write_in_place(dir / "manifest.json", *manifest));
  }
  if (ready) {
    EXPECT_TRUE(files::write_in_place(dir / ".vorlix-meta.json", "{}"));
  }
  return dir;
}

}  // namespace vorlix::browser_launcher::testing_support
