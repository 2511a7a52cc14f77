// The registry between processes: real peers change the file at the same time as
// this one, hold its lock, or die and leave the lock behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "fixture.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/testsupport/peer_process.h"
#include "test_paths.h"

namespace vorlix::browser_registry {
namespace {

using testing::RegistryTest;
using testing::dead_pid;
using testing::names_starting;
using testing::read_text;
using testing::write_text;

// browser_registry_peer with piped input and output; killed and reaped at the end.
// registry_peer in another process; killed and reaped when it goes out of scope.
class Peer : public testsupport::PeerProcess {
 public:
  explicit Peer(std::vector<std::string> args) : PeerProcess(VORLIX_REGISTRY_PEER, std::move(args)) {
    if (!error().empty()) ADD_FAILURE() << error();
  }
  void say(const std::string& text) { ASSERT_TRUE(PeerProcess::say(text)); }
};

LaunchedBrowser launched_by_test(std::string account) {
  return LaunchedBrowser{.account_id = std::move(account), .cdp_port = 9100, .pid = 77, .launched_by = "test"};
}

using CrossProcess = RegistryTest;

TEST_F(CrossProcess, EightProcessesChangingEntriesAtOnceLoseNone) {
  constexpr int kPeers = 8;
  constexpr int kEntries = 12;
  write_text(state(), R"({"kept":{"pid":1}})");
  {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"churn", "p" + std::to_string(p),
                                                                       std::to_string(kEntries)}));
    }
    for (auto& peer : peers) {
      peer->close_input();
      EXPECT_EQ(peer->line(), "done");
      EXPECT_EQ(peer->wait(), 0);
    }
  }
  auto now = read_shared_state();
  EXPECT_TRUE(now.contains("kept"));
  for (int p = 0; p < kPeers; ++p) {
    for (int k = 0; k < kEntries; ++k) {
      const auto id = "p" + std::to_string(p) + "-" + std::to_string(k);
      EXPECT_EQ(now.contains(id), k % 2 == 0) << id;
      if (k % 2 == 0 && now.contains(id)) {
        EXPECT_EQ(browser_state_of(id, now[id]).pid, 1000u + k) << id;
      }
    }
  }
  EXPECT_FALSE(fs::exists(lock()));
}

// A busy batch run, the command-line program and the app writing at once: every
// writer waits its turn however long the queue, and no change is lost.
TEST_F(CrossProcess, SixteenProcessesOfTwoHundredOperationsEachAllSucceed) {
  constexpr int kPeers = 16;
  constexpr int kOperations = 200;
  constexpr int kRunning = 100;  // browsers of the batch run, already registered
  for (int k = 0; k < kRunning; ++k) ASSERT_TRUE(upsert_shared_state(launched_by_test("running-" + std::to_string(k))));
  {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"cycle", "p" + std::to_string(p),
                                                                       std::to_string(kOperations + 1)}));
    }
    for (auto& peer : peers) {
      peer->close_input();
      EXPECT_EQ(peer->line(), "done");
      EXPECT_EQ(peer->wait(), 0);
    }
  }
  // Each peer's last operation is an upsert that stays; all the others cancel out.
  auto now = read_shared_state();
  EXPECT_EQ(now.size(), std::size_t{kRunning + kPeers});
  for (int p = 0; p < kPeers; ++p) {
    const auto id = "p" + std::to_string(p) + "-" + std::to_string(kOperations / 2);
    ASSERT_TRUE(now.contains(id)) << id;
    EXPECT_EQ(browser_state_of(id, now[id]).pid, 1000u + kOperations) << id;
  }
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(names_starting(vorlix(), "state.json.tmp").empty());
}

TEST_F(CrossProcess, LockOfADeadProcessIsTakenOver) {
  write_text(lock(), std::to_string(dead_pid()) + "\n");
  ASSERT_TRUE(upsert_shared_state(launched_by_test("a1")));
  EXPECT_TRUE(read_shared_state().contains("a1"));
  EXPECT_FALSE(fs::exists(lock()));
}

// Writers that follow the older protocol leave the lock file empty; one that has
// been there for a while is left over from a writer that is gone.
TEST_F(CrossProcess, OldEmptyLockIsTakenOver) {
  write_text(lock(), "");
  const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock().c_str(), old, 0), 0);
  ASSERT_TRUE(upsert_shared_state(launched_by_test("a1")));
  EXPECT_TRUE(read_shared_state().contains("a1"));
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(CrossProcess, WriterWaitsForALiveHolder) {
  Peer holder({"hold"});
  ASSERT_EQ(holder.line(), "held");
  std::thread waiter([] { EXPECT_TRUE(upsert_shared_state(launched_by_test("waiter"))); });
  // Whatever the waiter has done by now, it cannot have written past the lock.
  holder.say("check\n");
  EXPECT_EQ(holder.line(), "absent");
  holder.close_input();
  EXPECT_EQ(holder.wait(), 0);
  waiter.join();
  EXPECT_TRUE(read_shared_state().contains("waiter"));
}

TEST_F(CrossProcess, FailedTemporaryWriteNeverReplacesTheFile) {
  ASSERT_TRUE(upsert_shared_state(launched_by_test("a1")));
  const std::string before = read_text(state());
  Peer writer({"big", "8192"});
  writer.close_input();
  auto said = writer.line();
  ASSERT_TRUE(said.has_value());
  EXPECT_TRUE(said->starts_with("failed: ")) << *said;
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(read_text(state()), before);
  EXPECT_TRUE(names_starting(vorlix(), "state.json.tmp").empty());
  EXPECT_FALSE(fs::exists(lock()));
}

// A writer killed while it writes leaves its lock and a partial temporary file; the
// next write takes the lock over and leaves neither behind.
TEST_F(CrossProcess, WriterKilledMidWriteLeavesNothingBehindTheNextWrite) {
  ASSERT_TRUE(upsert_shared_state(launched_by_test("a1")));
  const std::string before = read_text(state());
  {
    Peer writer({"killed", "8192"});
    writer.close_input();
    EXPECT_EQ(writer.line(), std::nullopt);
    EXPECT_NE(writer.wait(), 0);
  }
  EXPECT_EQ(read_text(state()), before);
  EXPECT_FALSE(names_starting(vorlix(), "state.json.tmp").empty()) << "the peer died before its temporary file";
  // What a writer of an earlier version, killed the same way, left behind.
  write_text(vorlix() / ("state.json.tmp." + std::to_string(dead_pid())), "{\"half");

  ASSERT_TRUE(upsert_shared_state(launched_by_test("a2")));
  const auto now = read_shared_state();
  EXPECT_TRUE(now.contains("a1"));
  EXPECT_TRUE(now.contains("a2"));
  EXPECT_TRUE(names_starting(vorlix(), "state.json.tmp").empty());
  EXPECT_FALSE(fs::exists(lock()));
}

}  // namespace
}  // namespace vorlix::browser_registry
