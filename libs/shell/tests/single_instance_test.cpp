// One running instance per user: a later start hands over its arguments and ends.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "harness.h"
#include "vorlix/process/command.h"
#include "vorlix/shell/app.h"

namespace vorlix::shell {
namespace {

namespace fs = std::filesystem;
using testing::context_with;
using testing::DisplayTest;
using testing::poll_until;

// A socket file with nobody listening, as an instance that crashed leaves it.
void leave_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
}

struct Case {
  const char* name;
  bool stale_socket;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SingleInstanceTest : public DisplayTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SingleInstanceTest, LaterStartHandsItsArgumentsToTheRunningOne) {
  const fs::path socket = home_.path() / "run" / "vorlix" / "instance.sock";
  if (GetParam().stale_socket) leave_stale_socket(socket);
  testsupport::TempDir launch_dir;

  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };
  std::optional<Launch> handed;
  std::optional<process::Child> second;
  std::optional<int> second_status;

  Builder builder;
  builder.single_instance({socket, [&](App&, std::vector<std::string> args, std::string cwd) {
                             handed = Launch{std::move(args), std::move(cwd)};
                           }});
  builder.setup([&](App& app) -> Status {
    net_.arm(app);
    // Without a display: a second start that tried to open a window would fail.
    auto child = process::command(VORLIX_SHELL_SECOND_LAUNCH)
                     .args({socket.string(), "--minimized", "vorlix-seller://open?id=7"})
                     .current_dir(launch_dir.path())
                     .env_remove("DISPLAY")
                     .spawn();
    if (!child) return fail("second start: " + child.error().message);
    second.emplace(std::move(*child));
    poll_until([&] {
      auto ended = second->try_wait();
      if (ended && !*ended) return false;
      second_status = ended ? (*ended)->exit_code : -2;
      app.exit(0);
      return true;
    });
    return {};
  });
  ASSERT_EQ(builder.run(context_with({}), {"app"}), 0);

  EXPECT_EQ(second_status, 0);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->args,
            (std::vector<std::string>{VORLIX_SHELL_SECOND_LAUNCH, "--minimized", "vorlix-seller://open?id=7"}));
  EXPECT_EQ(handed->cwd, launch_dir.path().string());
  EXPECT_FALSE(fs::exists(socket)) << "the socket is removed at exit";
  if (!GetParam().stale_socket) {
    EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
        << "directories the start creates are private";
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, SingleInstanceTest,
                         ::testing::Values(Case{"first_start", false}, Case{"stale_socket_left_behind", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlix::shell
