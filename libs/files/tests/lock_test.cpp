/*
 * Exercises two locks on a path: FlockFile, whose file stays in place after release, and LockFile,
 * whose file holds the owner's pid and is removed on release. Contention within one process is
 * tested by a second attempt while the first lock object lives; contention between processes uses
 * Forked children, with Pipe telling each side when the other has reached a given point. Locks are
 * released by scope, so the inner blocks decide when a file or lock is expected to be free.
 */
#include "vorlix/files/lock.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vorlix/testsupport/temp_home.h"
#include "vorlix/files/files.h"

namespace vorlix::files {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A forked child running `body`; its return value is the exit code. The child is
// killed and reaped when the test ends without having waited for it.
class Forked {
 public:
  explicit Forked(const std::function<int()>& body) : pid_(::fork()) {
    // The child leaves through _exit, so it never returns into the test and the parent's stack
    // objects, such as a TempDir, are not destroyed in it. The locals of `body` are destroyed
    // first, which is how the children below release their locks.
    if (pid_ == 0) ::_exit(body());
  }
  ~Forked() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  // The child's exit code, or -1 when it did not exit normally.
  int wait_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process; -1 keeps the destructor from
    // signalling it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

// One-way byte channel between a parent and a forked child.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) std::abort();
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    // The stored number becomes -1 as it is closed, so a later call, including the destructor's,
    // does nothing.
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  void send(char c) { (void)!::write(fds[1], &c, 1); }
  // The next byte, or 0 once the writer has gone.
  char receive() {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : 0;
  }
};

// True when this attempt obtained the lock, so the path was free at that moment; busy and error
// both give false. The lock obtained is dropped on return, leaving the path free for the next
// check.
bool is_held(const fs::path& lock_file) {
  auto tried = FlockFile::try_lock(lock_file);
  return tried && tried->has_value();
}

TEST(FlockFile, SecondHolderInTheSameProcessIsBusyUntilRelease) {
  TempDir dir;
  const fs::path lock_file = dir / "nested" / "dirs" / "app.lock";
  {
    auto first = FlockFile::try_lock(lock_file);
    ASSERT_TRUE(first && first->has_value());
    auto second = FlockFile::try_lock(lock_file);
    // The outer value says the attempt worked; the empty inner one says the lock is busy.
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
  }
  EXPECT_TRUE(is_held(lock_file));
}

TEST(FlockFile, AnotherProcessHoldingTheLockMakesItBusy) {
  TempDir dir;
  const fs::path lock_file = dir / "app.lock";
  Pipe ready, release;
  Forked holder([&] {
    ready.close_read();
    // The child inherits both ends. If it kept this write end, its own copy would stop receive()
    // from ever seeing end of file.
    release.close_write();
    auto lock = FlockFile::try_lock(lock_file);
    ready.send(lock && lock->has_value() ? 'L' : 'F');
    release.receive();  // returns when the parent closes its end
    return 0;
  });
  // With the parent's copy closed, a child that dies before sending makes receive() return 0
  // instead of blocking.
  ready.close_write();
  release.close_read();

  ASSERT_EQ(ready.receive(), 'L');
  auto while_held = FlockFile::try_lock(lock_file);
  ASSERT_TRUE(while_held);
  EXPECT_FALSE(while_held->has_value());

  release.close_write();
  EXPECT_EQ(holder.wait_exit(), 0);
  EXPECT_TRUE(is_held(lock_file));
}

TEST(FlockFile, LockFileIsNeitherTruncatedNorRemoved) {
  TempDir dir;
  const fs::path lock_file = dir / "app.lock";
  ASSERT_TRUE(write_in_place(lock_file, "someone's notes"));
  EXPECT_TRUE(is_held(lock_file));
  EXPECT_EQ(read_all(lock_file).value_or(""), "someone's notes");
}

TEST(FlockFile, UncreatableLockFileIsAnErrorForTryLockAndBusyForLockWithin) {
  TempDir dir;
  ASSERT_TRUE(write_in_place(dir / "plain-file", ""));
  // A regular file stands where a directory is needed, so the parent path cannot be created.
  const fs::path lock_file = dir / "plain-file" / "app.lock";
  auto tried = FlockFile::try_lock(lock_file);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message, "Not a directory");
  // The result of lock_within has no place for an error, so this failure looks the same as a busy
  // lock.
  EXPECT_FALSE(FlockFile::lock_within(lock_file, 0ms).has_value());
}

TEST(FlockFile, LockWithinZeroTimeoutMakesExactlyOneAttempt) {
  TempDir dir;
  const fs::path lock_file = dir / "app.lock";
  {
    // The first try is always made, even with nothing left to wait.
    auto free_lock = FlockFile::lock_within(lock_file, 0ms, std::chrono::hours(1));
    ASSERT_TRUE(free_lock.has_value());
    // A second attempt would first sleep for the hour-long interval.
    EXPECT_FALSE(FlockFile::lock_within(lock_file, 0ms, std::chrono::hours(1)).has_value());
  }
}

TEST(FlockFile, LockWithinWaitsForAHolderThatLetsGo) {
  TempDir dir;
  const fs::path lock_file = dir / "app.lock";
  Pipe ready;
  Forked holder([&] {
    ready.close_read();
    auto lock = FlockFile::try_lock(lock_file);
    ready.send(lock && lock->has_value() ? 'L' : 'F');
    ::usleep(300'000);  // held briefly, so the parent's first tries find it busy
    return 0;
  });
  ready.close_write();
  ASSERT_EQ(ready.receive(), 'L');
  // Tries 10 ms apart give roughly 30 busy attempts during the 300 ms hold; the 60 s limit leaves
  // ample room for a slow machine.
  EXPECT_TRUE(FlockFile::lock_within(lock_file, 60s, 10ms).has_value());
  EXPECT_EQ(holder.wait_exit(), 0);
}

TEST(FlockFile, MovedFromObjectReleasesNothing) {
  TempDir dir;
  const fs::path lock_file = dir / "app.lock";
  std::optional<FlockFile> moved_to;
  {
    auto first = FlockFile::try_lock(lock_file);
    ASSERT_TRUE(first && first->has_value());
    moved_to.emplace(std::move(**first));
  }
  // The source object is already destroyed here, so a busy path shows that the lock went along
  // with the move.
  EXPECT_FALSE(is_held(lock_file));
  moved_to.reset();
  EXPECT_TRUE(is_held(lock_file));
}

// A pid that certainly runs no process: a child that has exited and been reaped.
pid_t dead_pid() {
  Forked child([] { return 0; });
  // Copied before wait_exit(), which resets the stored pid to -1.
  pid_t pid = child.pid();
  child.wait_exit();
  return pid;
}

TEST(LockFile, HoldsPidExcludesOthersAndRemovesFileOnRelease) {
  TempDir dir;
  const fs::path lock_file = dir / "state.lock";
  {
    auto lock = LockFile::acquire(lock_file);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(read_all(lock_file).value_or(""), std::to_string(::getpid()) + "\n");
    // The pid in the file is this process's own and is running, so a second acquire here is
    // refused like one from outside.
    EXPECT_FALSE(LockFile::acquire(lock_file, {.tries = 3, .interval = 1ms}).has_value());
    EXPECT_TRUE(fs::exists(lock_file));
  }
  EXPECT_FALSE(fs::exists(lock_file));
  EXPECT_TRUE(LockFile::acquire(lock_file).has_value());
}

TEST(LockFile, StaleFilesAreTakenOverLiveOnesAreNot) {
  struct Case {
    const char* name;
    std::string content;
    bool old;
    bool taken;
  };
  const Case cases[] = {
      {"pid of a process that has ended", std::to_string(dead_pid()) + "\n", false, true},
      {"running pid, however old", std::to_string(::getpid()) + "\n", true, false},
      {"empty and fresh: its writer may be about to write", "", false, false},
      {"empty and old", "", true, true},
      {"no pid and old", "not a pid\n", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path lock_file = dir / "state.lock";
    ASSERT_TRUE(write_in_place(lock_file, c.content));
    if (c.old) {
      auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
      fs::last_write_time(lock_file, hour_ago);
    }
    // Age is judged against the 30 s limit: an hour-old empty file is taken over, a fresh one is
    // not. A running pid is respected even at an hour old.
    auto lock = LockFile::acquire(lock_file, {.tries = 2, .interval = 1ms}, 30s);
    EXPECT_EQ(lock.has_value(), c.taken) << c.name;
    auto expected = c.taken ? std::to_string(::getpid()) + "\n" : c.content;
    // Read while `lock` is still alive, since its release would remove the file. In the
    // running-pid case both outcomes have the same text, so only the has_value() check tells them
    // apart.
    EXPECT_EQ(read_all(lock_file).value_or("<gone>"), expected) << c.name;
  }
}

TEST(LockFile, ReleaseLeavesAFileThatNoLongerHoldsOurPid) {
  TempDir dir;
  const fs::path lock_file = dir / "state.lock";
  {
    auto lock = LockFile::acquire(lock_file);
    ASSERT_TRUE(lock.has_value());
    // Replacing the pid simulates another owner; release must compare the content before removing
    // the file.
    ASSERT_TRUE(write_in_place(lock_file, "1\n"));  // taken over meanwhile
  }
  EXPECT_EQ(read_all(lock_file).value_or("<gone>"), "1\n");
}

TEST(LockFile, MovedFromObjectReleasesNothing) {
  TempDir dir;
  const fs::path lock_file = dir / "state.lock";
  std::optional<LockFile> moved_to;
  {
    auto lock = LockFile::acquire(lock_file);
    ASSERT_TRUE(lock.has_value());
    moved_to.emplace(std::move(*lock));
  }
  EXPECT_TRUE(fs::exists(lock_file));
  moved_to.reset();
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST(LockFile, MissingDirectoryFailsAfterTheTriesWithoutCreatingIt) {
  TempDir dir;
  EXPECT_FALSE(LockFile::acquire(dir / "missing" / "state.lock", {.tries = 3, .interval = 1ms}).has_value());
  // Unlike FlockFile, which creates missing parent directories, LockFile leaves them absent.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LockFile, ConcurrentProcessesLoseNoIncrements) {
  TempDir dir;
  const fs::path lock_file = dir / "counter.lock";
  const fs::path counter = dir / "counter";
  ASSERT_TRUE(write_in_place(counter, "0"));
  constexpr int kProcesses = 8;
  constexpr int kIncrements = 50;

  // Read, pause, write: without mutual exclusion the increments overlap and get lost.
  auto worker = [&] {
    for (int i = 0; i < kIncrements; ++i) {
      // The lock lives for one iteration, covering both the read and the write. The huge number of
      // tries keeps ordinary contention from ending a worker with code 2.
      auto lock = LockFile::acquire(lock_file, {.tries = 1'000'000, .interval = 1ms});
      if (!lock) return 2;
      auto text = read_all(counter);
      if (!text) return 3;
      int value = std::stoi(*text);
      ::sched_yield();
      if (!write_in_place(counter, std::to_string(value + 1))) return 4;
    }
    return 0;
  };
  std::vector<std::unique_ptr<Forked>> workers;
  // All workers are started before the first wait, so that they compete; 8 of them adding 50 each
  // must leave 400.
  for (int i = 0; i < kProcesses; ++i) workers.push_back(std::make_unique<Forked>(worker));
  for (auto& w : workers) EXPECT_EQ(w->wait_exit(), 0);

  EXPECT_EQ(read_all(counter).value_or(""), std::to_string(kProcesses * kIncrements));
  EXPECT_FALSE(fs::exists(lock_file));
}

}  // namespace
}  // namespace vorlix::files
