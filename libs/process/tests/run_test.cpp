#include "vorlix/process/run.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::process {
namespace {

// Far more than any child here says.
constexpr std::size_t kUnlimited = 64 << 20;

// A run names its output cap and its time limit: a call without either does not compile,
// and "no limit" is said by name, never by an empty value.
template <class... Args>
concept RunAccepts = requires(Args&&... args) { run_captured(std::forward<Args>(args)...); };
using Limit = runtime::TimeLimit;
using Executor = boost::asio::any_io_executor;
static_assert(RunAccepts<Executor, Command, Limit, std::size_t>);
static_assert(RunAccepts<Executor, Command, Limit, std::size_t, Executor>);
static_assert(RunAccepts<Executor, Command, std::chrono::seconds, std::size_t>);
static_assert(!RunAccepts<Executor, Command, Limit>, "a run without an output cap");
static_assert(!RunAccepts<Executor, Command, Limit, std::optional<Executor>>, "the reaper where the cap goes");
static_assert(!RunAccepts<Executor, Command, std::size_t>, "a run without a time limit");
static_assert(!RunAccepts<Executor, Command, std::nullopt_t, std::size_t>, "an empty value for no limit");
static_assert(!RunAccepts<Executor, Command, std::optional<std::chrono::milliseconds>, std::size_t>,
              "an optional limit");
static_assert(!std::is_default_constructible_v<Limit>, "a limit made without saying which");

namespace asio = boost::asio;
using namespace std::chrono_literals;

Result<Captured> run(Command cmd, runtime::TimeLimit limit) {
  auto rt = testsupport::run_time();
  return testsupport::block_on(run_captured(rt.io, std::move(cmd), limit, kUnlimited, rt.blocking));
}

Command sh_script(const std::string& script) { return command("/bin/sh").arg("-c").arg(script); }

// Polls until `pid` no longer exists (reaped), at most a generous minute.
bool gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RunCaptured, ReportsStatusAndBothStreams) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::optional<int> signal;
    std::size_t out_size;
    std::string err;
  };
  const Case cases[] = {
      {"success", "printf out; printf err >&2", 0, std::nullopt, 3, "err"},
      {"exit code", "printf x; exit 7", 7, std::nullopt, 1, ""},
      {"killed by a signal", "kill -TERM $$", -1, SIGTERM, 0, ""},
      // More than a pipe holds on both streams at once: neither may stall the other.
      {"large output", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; printf e >&2", 0, std::nullopt,
       300000, ""},
  };
  for (const auto& c : cases) {
    auto ran = run(sh_script(c.script), 60s);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message;
    EXPECT_FALSE(ran->timed_out) << c.name;
    EXPECT_EQ(ran->output.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(ran->output.signal, c.signal) << c.name;
    EXPECT_EQ(ran->output.stdout_text.size(), c.out_size) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(ran->output.stderr_text, c.err) << c.name;
    }
  }
  auto large = run(sh_script("head -c 200000 /dev/zero >&2; printf e >&2"), 60s);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->output.stderr_text.size(), 200001u);
}

TEST(RunCaptured, AProgramThatCannotStartFailsWithTheSystemsText) {
  auto ran = run(command("/nonexistent/vorlix-tool"), 60s);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message.find("No such file or directory"), std::string::npos) << ran.error().message;
}

TEST(RunCaptured, AFloodOfOutputIsCutAtTheCapAndEndsTheChild) {
  auto rt = testsupport::run_time();
  constexpr std::size_t kCap = 1 << 20;
  struct Case {
    const char* name;
    std::string script;
    bool over;
    std::size_t out, err;
  };
  const Case cases[] = {
      {"endless standard output", "yes flood", true, kCap, 0},
      {"endless standard error", "yes flood >&2", true, 0, kCap},
      {"exactly the cap", "head -c 1048576 /dev/zero", false, kCap, 0},
      {"nothing at all", "true", false, 0, 0},
  };
  for (const auto& c : cases) {
    // No limit: only the cap can end an endless child.
    auto ran = testsupport::block_on(run_captured(rt.io, sh_script(c.script), runtime::TimeLimit::none(), kCap, rt.blocking));
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message;
    EXPECT_EQ(ran->output_over_cap, c.over) << c.name;
    EXPECT_FALSE(ran->timed_out) << c.name;
    EXPECT_EQ(ran->output.stdout_text.size(), c.out) << c.name;
    EXPECT_EQ(ran->output.stderr_text.size(), c.err) << c.name;
    if (c.over) {
      EXPECT_EQ(ran->output.signal, SIGKILL) << c.name;
    }
  }
}

TEST(RunCaptured, TheLimitKillsTheChildAndItsGroup) {
  testsupport::TempDir dir;
  const auto helper_pid = dir.path() / "helper";
  // The child's helper stays in its group; both go at the limit.
  auto ran = run(sh_script("sleep 120 & echo $! > '" + helper_pid.string() + "'; printf started; wait"), 2s);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->output.signal, SIGKILL);
  // On a machine too loaded to start the helper within the limit there is nothing left
  // to check; otherwise it went with the child.
  if (std::filesystem::exists(helper_pid)) {
    auto helper = read_pid(helper_pid);
    ASSERT_TRUE(helper);
    EXPECT_TRUE(gone(*helper));
  }
}

TEST(RunCaptured, AHelperHoldingTheStreamsDoesNotHoldTheRun) {
  testsupport::TempDir dir;
  const auto helper_pid = dir.path() / "helper";
  // The helper leaves the group (as a daemon does) with the output pipe still open.
  auto ran = run(sh_script("setsid sleep 120 & echo $! > '" + helper_pid.string() + "'; printf done"), 60s);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timed_out);
  EXPECT_EQ(ran->output.exit_code, 0);
  EXPECT_EQ(ran->output.stdout_text, "done");
  auto helper = read_pid(helper_pid);
  ASSERT_TRUE(helper);
  ::kill(*helper, SIGKILL);
}

TEST(RunCaptured, AnAbandonedRunKillsAndReapsTheChild) {
  testsupport::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto rt = testsupport::run_time();
  // Abandoned once the child has written its pid.
  auto started = [](std::filesystem::path file) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!std::filesystem::exists(file) || std::filesystem::file_size(file) == 0) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  auto abandon = [started](runtime::RunTime rt, std::string script, std::filesystem::path file) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (run_captured(rt.io, sh_script(script), runtime::TimeLimit::none(), kUnlimited, rt.blocking) || started(file));
    co_return raced.index() == 1;
  };
  // Which of the run's own waits reports the cancellation first varies from run to run;
  // none of them may leave the run waiting for the child.
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(pid_file);
    const bool abandoned =
        testsupport::block_on(abandon(rt, "echo $$ > '" + pid_file.string() + "'; exec sleep 120", pid_file));
    EXPECT_TRUE(abandoned);
    auto pid = read_pid(pid_file);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(gone(*pid));
  }
}

}  // namespace
}  // namespace vorlix::process
