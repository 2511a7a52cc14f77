#include "watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vorlix/process/command.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

TEST(Watchdog, ModeAndPid) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool mode;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"pid 1234", {"app", "--vorlix-browser-watchdog", "1234"}, true, 1234},
      {"leading plus", {"app", "--vorlix-browser-watchdog", "+1234"}, true, 1234},
      {"largest pid", {"app", "--vorlix-browser-watchdog", "4294967295"}, true, 4294967295u},
      {"pid 1", {"app", "--vorlix-browser-watchdog", "1"}, true, std::nullopt},
      {"pid 0", {"app", "--vorlix-browser-watchdog", "0"}, true, std::nullopt},
      {"negative", {"app", "--vorlix-browser-watchdog", "-5"}, true, std::nullopt},
      {"digits then a letter", {"app", "--vorlix-browser-watchdog", "12a"}, true, std::nullopt},
      {"2^32", {"app", "--vorlix-browser-watchdog", "4294967296"}, true, std::nullopt},
      {"bare plus", {"app", "--vorlix-browser-watchdog", "+"}, true, std::nullopt},
      {"empty", {"app", "--vorlix-browser-watchdog", ""}, true, std::nullopt},
      {"none", {"app", "--vorlix-browser-watchdog"}, true, std::nullopt},
      {"switch later on the line", {"app", "x", "--vorlix-browser-watchdog", "1234"}, false, std::nullopt},
      {"other case", {"app", "--Vorlix-browser-watchdog", "1234"}, false, std::nullopt},
      {"trailing character", {"app", "--vorlix-browser-watchdog=", "1234"}, false, std::nullopt},
      {"no arguments", {"app"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_watchdog_mode(c.args), c.mode) << c.name;
    EXPECT_EQ(watchdog_pid(c.args), c.pid) << c.name;
  }
}

// The real program in watchdog mode: with a pid it waits for its input to close; with
// an unusable one it exits at once without reading anything.
TEST(Watchdog, ProgramWaitsForItsInputToClose) {
  auto child = process::Command(VORLIX_SELLER_BIN)
                   .args({"--vorlix-browser-watchdog", "1234"})
                   .stdin_(process::Stdio::piped)
                   .spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_EQ(::write(child->stdin_fd(), "x\n", 2), 2);
  usleep(200'000);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(*running, std::nullopt) << "exited before its input closed";
  child->close_stdin();
  auto done = child->wait();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->exit_code, 0);

  for (const char* pid : {"1", "abc", ""}) {
    // stdin stays an open pipe that nobody closes: only an exit without reading ends
    // this. A checked build's start takes seconds on a busy machine, so the look lasts
    // two minutes; a program that waits for its input never ends at all.
    auto quick = process::Command(VORLIX_SELLER_BIN)
                     .args({"--vorlix-browser-watchdog", pid})
                     .stdin_(process::Stdio::piped)
                     .spawn();
    ASSERT_TRUE(quick.has_value());
    std::optional<process::Output> ended;
    for (int i = 0; i < 12000 && !ended; ++i) {
      auto polled = quick->try_wait();
      ASSERT_TRUE(polled.has_value());
      ended = *polled;
      if (!ended) usleep(10'000);
    }
    ASSERT_TRUE(ended.has_value()) << "pid '" << pid << "' should not wait";
    EXPECT_EQ(ended->exit_code, 0);
  }
}

}  // namespace
}  // namespace vorlix::desktop
