// One running instance per user: a later start hands over its arguments and ends.

#include <glib.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "harness.h"
#include "single_instance.h"
#include "vorlix/process/command.h"
#include "vorlix/shell/app.h"
#include "test_paths.h"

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

// Turns the default main loop, where the running instance serves its socket, until
// `done` holds or 30 s have passed.
bool serve_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    ::usleep(1000);
  }
  return true;
}

// Hand-over lines around the limit. The bytes up to just below the limit go first,
// and the test waits until the running instance has read them; the rest then arrives
// at once, so the line only passes the limit within the reads of one wake-up.
TEST(SingleInstanceHandOver, TakesALineUpToItsLimitAndRefusesALongerOne) {
  struct LineCase {
    const char* name;
    std::size_t length;  // without the newline
    bool handed;
  };
  const LineCase kCases[] = {
      {"a line of the limit is handed over", detail::kMaxLaunchLine, true},
      {"a line one byte longer is refused", detail::kMaxLaunchLine + 1, false},
      {"a line far longer is refused", detail::kMaxLaunchLine + 4096, false},
  };
  for (const auto& c : kCases) {
    testsupport::TempDir dir;
    const fs::path socket_path = dir.path() / "instance.sock";
    auto claimed = detail::claim_instance(socket_path, {{"app"}, "/"});
    ASSERT_TRUE(claimed && *claimed) << c.name;
    std::optional<detail::Launch> handed;
    (*claimed)->start([&](detail::Launch launch) { handed = std::move(launch); });

    const std::string head = R"({"args":[")", tail = R"("],"cwd":"/"})";
    const std::string line = head + std::string(c.length - head.size() - tail.size(), 'a') + tail + "\n";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

    std::size_t sent = 0;
    const std::size_t first_part = detail::kMaxLaunchLine - 64;
    const bool first_read = serve_until([&] {
      if (sent < first_part) {
        const ssize_t n = ::send(fd, line.data() + sent, first_part - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        return false;
      }
      int unread = 0;
      return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
    ASSERT_TRUE(first_read) << c.name << ": the running instance never read the first part";
    ASSERT_EQ(::send(fd, line.data() + first_part, line.size() - first_part, MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size() - first_part))
        << c.name;

    std::string answer;
    const bool answered = serve_until([&] {
      char buffer[64];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
      return n == 0 || answer.find('\n') != std::string::npos;
    });
    ::close(fd);
    ASSERT_TRUE(answered) << c.name;
    EXPECT_EQ(answer, c.handed ? "{\"ok\":true}\n" : "{\"ok\":false}\n") << c.name;
    EXPECT_EQ(handed.has_value(), c.handed) << c.name;
    if (handed && c.handed) {
      EXPECT_EQ(handed->args.at(0).size(), c.length - head.size() - tail.size()) << c.name;
    }
  }
}

// A later start reads the running instance's answer up to the length of an answer: a
// peer on the socket that streams bytes without ending its line is not read on.
TEST(SingleInstanceHandOver, AnAnswerThatDoesNotEndIsNotReadOn) {
  testsupport::TempDir dir;
  const fs::path socket_path = dir.path() / "instance.sock";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(server, 1), 0);

  // The peer takes the hand-over line, then streams up to 64 MiB without a newline and
  // keeps the connection open until the start lets go of it.
  constexpr std::size_t kFlood = std::size_t{64} << 20;
  std::size_t streamed = 0;
  std::thread peer([&] {
    const int fd = ::accept(server, nullptr, nullptr);
    if (fd < 0) return;
    char line[4096];
    (void)::recv(fd, line, sizeof line, 0);
    const std::string chunk(64 * 1024, 'x');
    while (streamed < kFlood) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      streamed += static_cast<std::size_t>(n);
    }
    char rest[256];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
  });

  auto claimed = detail::claim_instance(socket_path, {{"app"}, "/"});
  peer.join();
  ::close(server);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message, "single instance: the running instance did not answer as expected");
  EXPECT_LT(streamed, kFlood) << "the start read the whole stream";
}

}  // namespace
}  // namespace vorlix::shell
