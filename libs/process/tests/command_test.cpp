#include "vorlix/process/command.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace vorlix::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 30s;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlix-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The child's outcome once it ends; a child still running at the deadline is killed,
// reaped, and reported as nullopt.
std::optional<Output> wait_until_done(Child& child) {
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    auto done = child.try_wait();
    if (!done) return std::nullopt;
    if (*done) return **done;
    std::this_thread::sleep_for(10ms);
  }
  (void)child.kill(SIGKILL);
  (void)child.wait();
  return std::nullopt;
}

// Reads from fd until `stop` holds for what was read, end of file, or the deadline.
std::string read_until(int fd, const std::function<bool(const std::string&)>& stop) {
  std::string text;
  const auto deadline = Clock::now() + kDeadline;
  while (!stop(text) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void write_script(const fs::path& path, const char* text, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text, f);
  std::fclose(f);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

Output run(const Command& cmd) {
  auto out = cmd.output(64 << 20, std::chrono::minutes(10));
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out.value_or(Output{});
}

Command shell(const std::string& script) { return command("/bin/sh").args({"-c", script}); }

TEST(CommandStdin, ChildSeesEndOfInputWhileParentStdinIsAnOpenPipe) {
  // Our own standard input becomes a pipe whose writer stays open for the whole test.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved_stdin = ::dup(0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);

  struct Case {
    const char* name;
    Command cmd;
    int exit_code;
  };
  const Case cases[] = {
      {"cat", command("cat"), 0},
      {"shell read", command("sh").args({"-c", "read x || exit 42"}), 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmd.stdin_mode(), Stdio::null) << c.name;
    auto child = c.cmd.spawn();
    ASSERT_TRUE(child) << c.name;
    auto done = wait_until_done(*child);
    ASSERT_TRUE(done) << c.name << " still waiting for input";
    EXPECT_EQ(done->exit_code, c.exit_code) << c.name;
  }

  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(CommandStdin, PipedInputReachesTheChild) {
  auto child = Command("/bin/sh")
                   .args({"-c", "read x; echo got:$x"})
                   .stdin_(Stdio::piped)
                   .stdout_(Stdio::piped)
                   .spawn();
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
  child->close_stdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(read_until(child->stdout_fd(), [](const std::string&) { return false; }), "got:hello\n");
  auto done = wait_until_done(*child);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());
}

TEST(CommandStdin, ChildGetsTheNullDeviceWhenParentStdinIsClosed) {
  // With fd 0 free, the child's own stdin source lands on fd 0 in the parent.
  int saved_stdin = ::dup(0);
  ::close(0);
  auto out = command("cat").output(64 << 20, std::chrono::minutes(10));
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "");
}

// The blocking form keeps what it holds and how long it waits within what its caller
// names: an endless or stuck child fails the call and does not outlive it.
TEST(CommandOutput, StopsAtTheCapOrTheLimitAndEndsTheChild) {
  using namespace std::chrono_literals;
  constexpr std::size_t kCap = 1 << 20;
  struct Case {
    const char* name;
    std::string script;
    runtime::TimeLimit limit;
    bool ok;
    std::size_t out;
  };
  const Case cases[] = {
      {"endless standard output", "yes flood", runtime::TimeLimit::none(), false, 0},
      {"endless standard error", "yes flood >&2", runtime::TimeLimit::none(), false, 0},
      {"exactly the cap", "head -c 1048576 /dev/zero", runtime::TimeLimit::none(), true, kCap},
      {"nothing at all", "true", std::chrono::minutes(10), true, 0},
      {"still running at the limit", "printf started; exec sleep 120", 300ms, false, 0},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto out = shell(c.script).output(kCap, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << c.name;
    ASSERT_EQ(out.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out->stdout_text.size(), c.out) << c.name;
    } else {
      EXPECT_FALSE(out.error().message.empty()) << c.name;
    }
    // The child was ended and reaped, however the call ended.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
  }
}

TEST(Spawn, ProgramThatCannotStartFailsWithTheSystemText) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "script";
  write_script(not_executable, "#!/bin/sh\n", 0644);

  struct Case {
    const char* name;
    Command cmd;
    const char* text;
  };
  const Case cases[] = {
      {"missing absolute path", command("/nonexistent/dir/program"), "No such file or directory"},
      {"bare name not on PATH", command("vorlix-no-such-program-7f3a"), "No such file or directory"},
      {"file without execute bits", command(not_executable), "Permission denied"},
      {"missing working directory", command("/bin/true").current_dir(dir.path() / "missing"),
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = c.cmd.spawn();
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().message, c.text) << c.name;
    auto out = c.cmd.output(64 << 20, std::chrono::minutes(10));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.text) << c.name;
    // The child that failed to start was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
  }
}

// A descriptor the parent opened without close-on-exec (here both ends of a pipe) is
// not open in the program, only the three standard streams are.
TEST(Spawn, OnlyTheStandardStreamsReachTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string probe = "for fd in 0 1 2 " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
                            "; do test -e /proc/$$/fd/$fd && printf 'o' || printf 'c'; done";
  auto out = run(command("/bin/sh").arg("-c").arg(probe));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(out.stdout_text, "ooocc");
}

TEST(Spawn, ArgumentsReachTheChildUnchanged) {
  auto cmd = command("/bin/sh").arg("-c").arg("printf '[%s]' \"$@\"").args({"sh", "a b", "", "c'd", "*", "$HOME"});
  EXPECT_EQ(run(cmd).stdout_text, "[a b][][c'd][*][$HOME]");
}

TEST(Spawn, EnvironmentChangesApplyOnTopOfTheParents) {
  ::setenv("VORLIX_TEST_INHERITED", "parent", 1);
  ::unsetenv("VORLIX_TEST_ADDED");
  struct Case {
    const char* name;
    std::function<void(Command&)> change;
    const char* seen;
  };
  const Case cases[] = {
      {"no changes", [](Command&) {}, "parent|unset"},
      {"added", [](Command& c) { c.env("VORLIX_TEST_ADDED", "x"); }, "parent|x"},
      {"overridden", [](Command& c) { c.env("VORLIX_TEST_INHERITED", "over"); }, "over|unset"},
      {"removed", [](Command& c) { c.env_remove("VORLIX_TEST_INHERITED"); }, "unset|unset"},
      {"set then removed", [](Command& c) { c.env("VORLIX_TEST_ADDED", "x").env_remove("VORLIX_TEST_ADDED"); },
       "parent|unset"},
      {"clear drops earlier changes", [](Command& c) { c.env("VORLIX_TEST_ADDED", "x").env_clear(); },
       "unset|unset"},
      {"set after clear", [](Command& c) { c.env_clear().env("VORLIX_TEST_ADDED", "y"); }, "unset|y"},
  };
  for (const auto& c : cases) {
    auto cmd = shell("printf '%s|%s' \"${VORLIX_TEST_INHERITED-unset}\" \"${VORLIX_TEST_ADDED-unset}\"");
    c.change(cmd);
    EXPECT_EQ(run(cmd).stdout_text, c.seen) << c.name;
  }
  ::unsetenv("VORLIX_TEST_INHERITED");
}

TEST(Spawn, BareNameIsFoundOnTheChildsPath) {
  TempDir dir;
  const fs::path script = dir.path() / "vorlix-hello";
  write_script(script, "#!/bin/sh\necho hello from path\n", 0755);
  auto out = run(command("vorlix-hello").env("PATH", dir.path().string() + ":/usr/bin:/bin"));
  EXPECT_EQ(out.stdout_text, "hello from path\n");
}

TEST(Spawn, RunsInTheGivenDirectory) {
  TempDir dir;
  EXPECT_EQ(run(shell("pwd -P").current_dir(dir.path())).stdout_text, fs::canonical(dir.path()).string() + "\n");
}

TEST(Output, ReportsExitCodeOrSignal) {
  struct Case {
    const char* script;
    int exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 7", 7, std::nullopt},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run(shell(c.script));
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.signal, c.signal) << c.script;
    EXPECT_EQ(out.success(), c.exit_code == 0) << c.script;
  }
}

TEST(Output, CapturesBothStreamsTogether) {
  // 300 kB on stderr before anything on stdout: reading stdout to its end first would
  // leave the child blocked on a full stderr pipe.
  auto out = run(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; echo out"));
  EXPECT_EQ(out.stdout_text, "out\n");
  EXPECT_EQ(out.stderr_text, std::string(300000, 'e'));
}

TEST(Output, LeavesExplicitlySetStreamsAlone) {
  auto out = run(shell("echo out; echo err >&2").stdout_(Stdio::null));
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "err\n");
}

// Restores the disposition of SIGPIPE and the signal mask after a test changes them.
class ScopedSignals {
 public:
  ScopedSignals() {
    sigaction(SIGPIPE, nullptr, &pipe_);
    sigprocmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~ScopedSignals() {
    sigaction(SIGPIPE, &pipe_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  struct sigaction pipe_ {};
  sigset_t mask_{};
};

TEST(Spawn, ChildStartsWithDefaultSignalHandling) {
  ScopedSignals restore;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  // An ignored or blocked signal would let the shell carry on to `echo`.
  EXPECT_EQ(run(shell("kill -PIPE $$; echo survived")).signal, SIGPIPE);
  EXPECT_EQ(run(shell("kill -TERM $$; echo survived")).signal, SIGTERM);
}

TEST(Child, NewProcessGroupMakesTheChildItsLeader) {
  for (bool group : {true, false}) {
    auto child = command("sleep").arg("30").new_process_group(group).spawn();
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), group ? child->pid() : ::getpgrp()) << "new group " << group;
    ASSERT_TRUE(child->kill(SIGKILL));
    auto done = child->wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->signal, SIGKILL);
  }
}

// Makes orphaned grandchildren our children, so a test can reap them.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(Child, GroupKillReachesGrandchildren) {
  ScopedSubreaper subreaper;
  auto child = shell("sleep 30 & echo $!; wait").stdout_(Stdio::piped).new_process_group().spawn();
  ASSERT_TRUE(child);
  auto line = read_until(child->stdout_fd(), [](const std::string& t) { return t.find('\n') != std::string::npos; });
  const pid_t grandchild = std::atoi(line.c_str());
  ASSERT_GT(grandchild, 0) << line;

  ASSERT_TRUE(child->kill(SIGTERM, /*group=*/true));
  auto done = wait_until_done(*child);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->signal, SIGTERM);

  // Had the signal missed it, `sleep` would end on its own after 30 s with status 0.
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A helper process starts `sleep 30` (asked to end with it, or not) and is then killed
// outright, as a program is that loses its display or gets SIGKILL.
TEST(Child, EndsWithItsParentOnlyWhenAsked) {
  ScopedSubreaper subreaper;
  for (bool asked : {true, false}) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      ::close(report[0]);
      auto cmd = command("sleep");
      cmd.arg("30");
      if (asked) cmd.end_with_parent();
      auto child = cmd.spawn();
      const pid_t pid = child ? child->pid() : -1;
      (void)!::write(report[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t grandchild = -1;
    const bool got = ::read(report[0], &grandchild, sizeof grandchild) == static_cast<ssize_t>(sizeof grandchild);
    ::close(report[0]);
    ::kill(helper, SIGKILL);
    ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
    ASSERT_TRUE(got && grandchild > 0) << "asked " << asked;

    int status = 0;
    if (asked) {
      // Had the signal missed it, `sleep` would end on its own after 30 s with status 0.
      ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    } else {
      EXPECT_EQ(::waitpid(grandchild, &status, WNOHANG), 0) << "the child ended with its parent unasked";
      ::kill(grandchild, SIGKILL);
      (void)::waitpid(grandchild, &status, 0);
    }
  }
}

TEST(Child, WaitAndTryWaitAgreeAfterTheChildEnds) {
  auto child = shell("exit 3").spawn();
  ASSERT_TRUE(child);
  auto done = wait_until_done(*child);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 3);
  auto again = child->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, 3);
  // After reaping, a plain kill must not reach whatever process now has the pid.
  EXPECT_TRUE(child->kill(SIGKILL));
}

}  // namespace
}  // namespace vorlix::process
