#pragma once
// Shared pieces of the session tests: a private runtime directory per test, sample
// records, and a second process that holds the lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/peer_process.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::session::testing {

namespace fs = std::filesystem;

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string read_text(const fs::path& p) {
  auto text = files::read_all(p);
  return text ? *text : std::string("<unreadable>");
}

inline void write_text(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(files::create_dirs(p.parent_path()));
  ASSERT_TRUE(files::write_in_place(p, text));
}

inline Session sample(std::string user_key = "u1", std::int64_t expires_at = 0) {
  Session s;
  s.version = 1;
  s.access_token = "at-1";
  s.refresh_token = "rt-1";
  s.expires_at = expires_at ? expires_at : now_ms() + 3'600'000;
  s.org_id = "o1";
  s.user_key = std::move(user_key);
  s.scopes = {"a", "b"};
  s.updated_at = 1000;
  s.updated_by = "test";
  return s;
}

// A temporary HOME and, beneath it, the runtime directory the session files use.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = home_.path() / "rt" / "runtime";
    setenv(kRuntimeDirEnv, runtime_.c_str(), 1);
  }
  void TearDown() override { unsetenv(kRuntimeDirEnv); }

  fs::path file(const char* name) const { return runtime_ / name; }
  fs::path session_path() const { return file(kSessionFileName); }

  testsupport::TempHome home_;
  fs::path runtime_;
};

// session_peer in another process; killed and reaped when it goes out of scope.
class Peer : public testsupport::PeerProcess {
 public:
  explicit Peer(std::vector<std::string> args) : PeerProcess(VORLIX_SESSION_PEER, std::move(args)) {
    if (!error().empty()) ADD_FAILURE() << error();
  }
};

}  // namespace vorlix::session::testing
