/*
 * Gives the registry tests a home directory of their own and small helpers that inspect the files
 * left there. RegistryTest builds its paths from home_, and the helpers turn a failure into a
 * plain value or a gtest failure, so a test can compare results directly.
 */
#pragma once
// A fresh HOME per test, so the per-user .vorlix directory is the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_registry::testing {

namespace fs = std::filesystem;

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits, so a regular file compares as 0600 rather than 0100600.
  return st.st_mode & 07777;
}

inline ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

inline std::string read_text(const fs::path& p) {
  auto text = files::read_all(p);
  return text ? *text : std::string("<unreadable>");
}

inline void write_text(const fs::path& p, const std::string& text) {
  // A failed ASSERT returns from this helper only; the calling test runs on with the failure
  // recorded.
  ASSERT_TRUE(files::create_dirs(p.parent_path()));
  ASSERT_TRUE(files::write_in_place(p, text));
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list through ec instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// The pid of a process that has ended and been reaped.
inline std::uint32_t dead_pid() {
  auto child = process::command("true").spawn();
  EXPECT_TRUE(child.has_value());
  const auto pid = static_cast<std::uint32_t>(child->pid());
  (void)child->wait();
  // Returned only after the wait, since a zombie still answers kill(pid, 0).
  return pid;
}

class RegistryTest : public ::testing::Test {
 protected:
  fs::path vorlix() const { return home_.path() / ".vorlix"; }
  fs::path state() const { return vorlix() / "state.json"; }
  fs::path lock() const { return vorlix() / ".state.lock"; }

  testsupport::TempHome home_;
};

}  // namespace vorlix::browser_registry::testing
