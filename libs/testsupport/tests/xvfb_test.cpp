// The tests' private X server: only the test's own clients reach it, a stranger that
// tries leaves it running, and it ends with the process that started it.

#include "vorlix/testsupport/xvfb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "environment.h"

namespace vorlix::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_env::env;

// A client of the display: the X server's description of itself, or nothing when the
// client could not connect. `authority` replaces the inherited XAUTHORITY.
std::optional<std::string> describe(const std::string& display, std::optional<fs::path> authority = std::nullopt) {
  auto cmd = process::command("xdpyinfo");
  cmd.arg("-display").arg(display).stdin_(process::Stdio::null);
  if (authority) cmd.env("XAUTHORITY", authority->string());
  auto done = cmd.output(64 << 20, std::chrono::minutes(10));
  if (!done || done->exit_code != 0) return std::nullopt;
  return done->stdout_text;
}

// Gone, or ended and not yet reaped by whoever inherited it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Xvfb, OnlyItsOwnClientsConnectAndAStrangerLeavesItRunning) {
  ::setenv("DISPLAY", ":outer", 1);
  ::unsetenv("XAUTHORITY");
  TempDir strangers;
  std::ofstream(strangers / "empty-authority").flush();
  pid_t server = 0;
  {
    Xvfb display("640x480x24");
    ASSERT_TRUE(display.ok()) << display.error();
    server = display.pid();
    EXPECT_EQ(env("DISPLAY"), display.display());
    EXPECT_EQ(env("XAUTHORITY"), display.authority().string());

    // A stranger first (a program told this number, a client of an earlier server that
    // had it), then the test's own client, then both again: every stranger is refused,
    // and the display is still there for the test after each.
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(describe(display.display(), strangers / "empty-authority")) << "round " << round;
      EXPECT_FALSE(describe(display.display(), strangers / "missing")) << "round " << round;
      const auto own = describe(display.display());
      ASSERT_TRUE(own) << "round " << round << ": the test's own client was not let in";
      EXPECT_NE(own->find("name of display:    " + display.display()), std::string::npos) << *own;
    }
  }
  EXPECT_EQ(env("DISPLAY"), ":outer");
  EXPECT_EQ(env("XAUTHORITY"), std::nullopt);
  EXPECT_TRUE(ended(server)) << "the server outlived its object";
  ::unsetenv("DISPLAY");
}

// Run twice: by ctest, it starts itself again as the holder of a display (the variable
// names where the holder says what it started) and kills that holder without any
// destructor running; the server must end as well.
TEST(Xvfb, EndsWithAProcessThatDiesHoldingIt) {
  if (const char* out = std::getenv("VORLIX_XVFB_HOLDER_OUT")) {
    auto* display = new Xvfb("640x480x24");  // never destroyed: the process is killed
    std::ofstream(out) << (display->ok() ? display->pid() : 0) << '\n' << display->authority().parent_path().string() << '\n';
    ::raise(SIGKILL);
  }
  TempDir work;
  const auto self = fs::read_symlink("/proc/self/exe");
  auto holder = process::command(self)
                    .arg("--gtest_filter=Xvfb.EndsWithAProcessThatDiesHoldingIt")
                    .env("VORLIX_XVFB_HOLDER_OUT", (work / "holder").string())
                    .stdin_(process::Stdio::null)
                    .output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(holder) << holder.error().message;
  pid_t server = 0;
  std::string files;
  std::ifstream(work / "holder") >> server >> files;
  if (!files.empty() && files.starts_with("/tmp/")) fs::remove_all(files);
  ASSERT_GT(server, 0) << "the holder did not start a display";
  EXPECT_TRUE(eventually([&] { return ended(server); }, 60s)) << "the server outlived the process that held it";
  if (!ended(server)) ::kill(server, SIGKILL);
}

}  // namespace
}  // namespace vorlix::testsupport
