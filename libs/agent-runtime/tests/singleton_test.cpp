/*
 * Tests the pieces that keep one gateway per home: the pid, port, token and user key files, the
 * spawn lock, the choice of port and token, and the ways of stopping a gateway. The stop tests
 * write the runtime files for a process, call cleanup or shutdown, then look at both the process
 * group and the files left behind. Given a usable pid, cleanup removes the user key with the rest,
 * while shutdown keeps it. Neither may signal a process that fails the gateway check.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway_scripts.h"
#include "vorlix/agent_runtime/coordinator.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/files/files.h"
#include "vorlix/files/unique_fd.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/text/process_number.h"
#include "put_file.h"

namespace vorlix::agent_runtime {
namespace {

using testing::put;
namespace fs = std::filesystem;
using testing::ScriptProcess;

// A directory that does not exist counts as empty, so tests can ask before anything has created
// it.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(RuntimeFiles, PortAndPidReadAsTheirFilesSayThem) {
  // Valid ports are 1 to 65535 with an optional single plus sign; 0 and 65536 are the nearest
  // values outside.
  const std::pair<std::string, std::optional<std::uint16_t>> ports[] = {
      {"18790", 18790}, {"+18790", 18790}, {"0", std::nullopt}, {"65535", 65535}, {"-1", std::nullopt},
      {"65536", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},
      {"18 790", std::nullopt},
  };
  for (const auto& [written, port] : ports) EXPECT_EQ(text::parse_port(written), port) << written;
  // Parsing accepts the whole signed 32-bit range, negatives included. A parsed pid is therefore
  // not yet fit to be signalled; the stopping code has to refuse 0, 1 and negatives itself.
  const std::pair<std::string, std::optional<std::int32_t>> pids[] = {
      {"42", 42}, {"+42", 42}, {"-42", -42}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"4x", std::nullopt}, {"--4", std::nullopt},
  };
  for (const auto& [text, pid] : pids) EXPECT_EQ(parse_pid(text), pid) << text;

  testsupport::TempHome home;
  const auto dir = vorlix_runtime_dir().value();
  put(dir / kPortFile, "  18790 \n");
  EXPECT_EQ(read_runtime_file(dir / kPortFile), "18790");
  put(dir / kPortFile, "\xff\xfe");
  EXPECT_EQ(read_runtime_file(dir / kPortFile), std::nullopt) << "not UTF-8 counts as absent";
}

TEST(RuntimeFiles, BoundUserKeyIsTrimmedAndCompared) {
  testsupport::TempHome home;
  const auto dir = vorlix_runtime_dir().value();
  EXPECT_EQ(read_bound_user_key(), std::nullopt);
  EXPECT_FALSE(bound_matches("u1:e1"));
  write_bound_user_key(dir, "u1:e1");
  EXPECT_EQ(files::read_all(dir / kUserKeyFile).value(), "u1:e1");
  EXPECT_TRUE(bound_matches("u1:e1"));
  write_bound_user_key(dir, "u1:e1 ");
  // The trailing space is written to the file but lost on reading, so "u1:e1" is compared with
  // "u1:e1 " and differs.
  EXPECT_FALSE(bound_matches("u1:e1 ")) << "the file is read trimmed";
  put(dir / kUserKeyFile, "  \n");
  EXPECT_EQ(read_bound_user_key(), std::nullopt);
}

TEST(RuntimeFiles, TheTokenIsNeverReadableByOthers) {
  testsupport::TempHome home;
  const auto dir = vorlix_runtime_dir().value();
  // A token file left readable by anything earlier, and a mask that would let others read.
  put(dir / kTokenFile, "old");
  fs::permissions(dir / kTokenFile, fs::perms(0644));
  // With a mask of 0 the system takes no permission bits away, so the 0600 checked below has to
  // come from the publishing code. The old mask is restored before the first assertion that could
  // leave the test.
  const mode_t old_mask = ::umask(0);
  auto published = publish_runtime_files(dir, {.pid = 4242, .port = 18795, .token = "secret-token"});
  ::umask(old_mask);
  ASSERT_TRUE(published) << published.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((dir / kTokenFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files::read_all(dir / kTokenFile).value(), "secret-token");
  EXPECT_EQ(files::read_all(dir / kPortFile).value(), "18795");
  EXPECT_EQ(files::read_all(dir / kPidFile).value(), "4242");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{kPidFile, kPortFile, kTokenFile})) << "no temporary file is left";
}

TEST(SpawnLockTest, OneHolderAtATimeInAnyProcess) {
  testsupport::TempHome home;
  auto first = SpawnLock::try_acquire();
  ASSERT_TRUE(first && *first);
  auto second = SpawnLock::try_acquire();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second open in the same process is busy";

  // Another process finds it busy too, and takes it once the first is released.
  auto other_process_gets_it = [] {
    // The child leaves through _exit, so it runs neither the test framework's shutdown nor the
    // parent's destructors. Its exit status carries the answer: 0 if it got the lock, 1 if the
    // lock was busy or the attempt failed.
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = SpawnLock::try_acquire();
      ::_exit(lock && *lock ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(other_process_gets_it());
  (*first)->release();
  EXPECT_TRUE(other_process_gets_it());
  auto again = SpawnLock::try_acquire();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_TRUE(fs::exists(vorlix_runtime_dir().value() / kLockFile)) << "the lock file stays";
}

TEST(SpawnLockTest, UnusableRuntimeDirectoryIsAnIoError) {
  testsupport::TempHome home;
  // A plain file at this path keeps the runtime directory from being created, whatever the user's
  // rights.
  put(home.path() / ".vorlix", "a file where the directory should be");
  auto lock = SpawnLock::try_acquire();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, RuntimeErrc::io);
  EXPECT_TRUE(lock.error().display().starts_with("io error: ")) << lock.error().display();
}

// A few loopback ports held for the test: bound and listening.
struct HeldPorts {
  std::vector<files::UniqueFd> fds;
  std::vector<std::uint16_t> ports;
  explicit HeldPorts(int n) {
    for (int i = 0; i < n; ++i) {
      // The address keeps port 0, so the system picks a free port and getsockname reads it back.
      // The descriptors are stored because a port stays taken only while its socket is open.
      files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd.get(), 1);
      socklen_t len = sizeof addr;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
      ports.push_back(ntohs(addr.sin_port));
      fds.push_back(std::move(fd));
    }
  }
};

TEST(GatewayPort, FirstBindablePortOfTheRange) {
  HeldPorts held(1);
  const auto taken = held.ports[0];
  // A range whose only port is taken has nothing; the port after a taken one is chosen.
  auto none = find_free_port(taken, taken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RuntimeErrc::no_free_port);
  // 65535 has no port after it. Below that, the next port may be in use by some other program, so
  // the result is checked only if there is one.
  if (taken < 65535) {
    auto next = find_free_port(taken, taken + 1);
    if (next) {
      EXPECT_EQ(*next, taken + 1);
    }
  }
  auto in_range = find_free_port();
  if (in_range) {
    EXPECT_GE(*in_range, kFirstGatewayPort);
    EXPECT_LE(*in_range, kLastGatewayPort);
  }
}

TEST(GatewayToken, SixtyFourCharactersOfTheAlphabet) {
  std::set<char> seen;
  const auto a = generate_token().value();
  const auto b = generate_token().value();
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 64u);
    for (char c : t) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << t;
      seen.insert(c);
    }
  }
  EXPECT_NE(a, b);
}

// Gives the stop tests a temporary home, a directory for scripts and short limits, so that a
// gateway ignoring SIGTERM costs 300 ms and not the default wait.
class StopGateway : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  fs::path dir = vorlix_runtime_dir().value();
  testsupport::TempDir scripts;
  StopLimits limits{.clean_shutdown = std::chrono::milliseconds(300), .poll = std::chrono::milliseconds(20)};

  // Writes all four runtime files directly, without publish_runtime_files, so a test can name any
  // pid, even one that is not a gateway.
  void publish(pid_t pid) {
    put(dir / kPidFile, std::to_string(pid));
    put(dir / kPortFile, "18790");
    put(dir / kTokenFile, "tok");
    put(dir / kUserKeyFile, "u1:e1");
  }
};

TEST_F(StopGateway, TermEndsAGatewayThatHonoursIt) {
  ScriptProcess gw(scripts.path(), testing::kPoliteGateway);
  ASSERT_EQ(gw.group_size(), 2);
  EXPECT_TRUE(is_gateway_process(gw.pid()));
  // A generous clean-shutdown time: the gateway ends on its own well before it.
  EXPECT_EQ(stop_gateway_by_pid(gw.pid(), {.clean_shutdown = std::chrono::seconds(60)}), StopOutcome::stopped);
  EXPECT_TRUE(gw.group_ends());
}

TEST_F(StopGateway, KillEndsTheWholeGroupOfAGatewayThatIgnoresTerm) {
  ScriptProcess gw(scripts.path(), testing::kStubbornGateway);
  ASSERT_EQ(gw.group_size(), 2);
  EXPECT_EQ(stop_gateway_by_pid(gw.pid(), limits), StopOutcome::killed);
  EXPECT_TRUE(gw.group_ends());
}

TEST_F(StopGateway, AProcessThatIsNotTheGatewayIsNeverSignalled) {
  // The pid now names something else: another program, or the right program not
  // leading its own group.
  ScriptProcess other(scripts.path(), testing::kPoliteGateway, "other.sh");
  EXPECT_FALSE(is_gateway_process(other.pid()));
  publish(other.pid());
  cleanup_orphan_runtime(dir, limits);
  EXPECT_EQ(other.group_size(), 2) << "left running";
  EXPECT_TRUE(files_in(dir).empty()) << "its files are still cleared";
  EXPECT_EQ(stop_gateway_by_pid(other.pid(), limits), StopOutcome::not_gateway);
  EXPECT_FALSE(is_gateway_process(::getpid()));
}

TEST_F(StopGateway, CleanupStopsTheGatewayAndClearsEveryFile) {
  ScriptProcess gw(scripts.path(), testing::kPoliteGateway);
  publish(gw.pid());
  put(dir / kLockFile, "");
  cleanup_orphan_runtime(dir, {.clean_shutdown = std::chrono::seconds(60)});
  EXPECT_TRUE(gw.group_ends());
  // The lock file must stay: if it were deleted, a later process would lock a new file while an
  // earlier holder still had the old one, and both would believe they were alone.
  EXPECT_EQ(files_in(dir), std::set<std::string>{kLockFile});
}

TEST_F(StopGateway, ShutdownStopsTheGatewayAndKeepsTheUserKey) {
  ScriptProcess gw(scripts.path(), testing::kStubbornGateway);
  publish(gw.pid());
  ASSERT_TRUE(shutdown_singleton(limits));
  EXPECT_TRUE(gw.group_ends());
  EXPECT_EQ(files_in(dir), std::set<std::string>{kUserKeyFile});
  EXPECT_TRUE(bound_matches("u1:e1"));
}

TEST_F(StopGateway, UnusablePidFiles) {
  // Never a signal for these: 0 and negatives would reach this test's own group or
  // every process, 1 is init. Surviving the calls is part of the check.
  for (const std::string text : {"not a pid", "0", "-1", "1", "-4242", ""}) {
    // The previous round removed some of the files, so all four are written again before the pid
    // file is overwritten with the bad text.
    publish(4242);
    put(dir / kPidFile, text);
    cleanup_orphan_runtime(dir, limits);
    // Without a usable pid, cleanup can't tell what the other files belong to and leaves them.
    // Shutdown, checked next, clears the port and token files all the same.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{kPortFile, kTokenFile, kUserKeyFile}))
        << "cleanup removes only the pid file for '" << text << "'";
    publish(4242);
    put(dir / kPidFile, text);
    ASSERT_TRUE(shutdown_singleton(limits));
    EXPECT_EQ(files_in(dir), std::set<std::string>{kUserKeyFile}) << "shutdown for '" << text << "'";
  }
}

TEST_F(StopGateway, GoneProcessOrNoFiles) {
  // No files: nothing changes.
  cleanup_orphan_runtime(dir, limits);
  ASSERT_TRUE(shutdown_singleton(limits));
  EXPECT_TRUE(files_in(dir).empty());

  // A pid whose process has ended and been reaped.
  pid_t gone = 0;
  {
    // Waiting for the child reaps it. Without that it would remain as a zombie, and its pid would
    // still count as existing.
    auto child = process::command("/bin/true").spawn();
    ASSERT_TRUE(child);
    gone = child->pid();
    (void)child->wait();
  }
  publish(gone);
  EXPECT_EQ(stop_gateway_by_pid(gone, limits), StopOutcome::not_running);
  cleanup_orphan_runtime(dir, limits);
  // A well-formed pid whose process is gone clears all four files, unlike the unreadable pids
  // above.
  EXPECT_TRUE(files_in(dir).empty());
}

}  // namespace
}  // namespace vorlix::agent_runtime
