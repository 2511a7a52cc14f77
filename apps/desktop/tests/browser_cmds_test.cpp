// Running browsers and start-up pruning over temporary registries; the verified close
// against a scripted monitor (a thread that answers the stop channel) and the kill
// command's refusals.

#include "browser_cmds.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "running_browsers.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/sync_engine/final_sync.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;
using Json = json::Json;
namespace rb = running_browsers;

// The payload expires one hour after the current time, so the token is still fresh while a test
// runs. Its owner key joins sub and organization with a colon: token_for("u9") shows up in the
// close tests as "u9:org".
std::string token_for(const std::string& sub) {
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  Json payload{{"sub", sub}, {"organization_id", "org"}, {"exp", exp}};
  return testsupport::unsigned_jwt(payload);
}

// Writes the text straight to the state file, past the registry's own writer, so that shapes such
// as a pid given as text reach the reader. A TempHome must already exist in the caller.
void write_state(const Json& state) {
  auto file = browser_registry::state_file().value();
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // caller's next line reads it.
  std::ofstream(file) << state.dump();
}

// Stands in for the check of real processes, so pids such as 10 and 11 need not exist. The set is
// captured by value, because the returned check outlives the argument.
rb::LivenessCheck alive_set(std::set<std::uint32_t> live) {
  return [live](std::uint32_t pid) { return live.contains(pid); };
}

// --- Running browsers ---

TEST(RunningBrowsers, ListingAndStartupOverRegistryShapes) {
  testsupport::TempHome home;
  // One full entry, one with little more than a pid, one whose pid is not running, and three
  // without a usable pid: zero, text and missing. Only "a" and "b" may be listed.
  write_state(Json::parse(R"({
    "a": {"pid": 10, "cdpPort": 9100, "cdpUrl": "ws://x", "profileId": "p-a", "launchedBy": "desktop"},
    "b": {"pid": 11, "cdpUrl": "ws://b", "accountId": "other"},
    "dead": {"pid": 12, "cdpPort": 9102},
    "zero": {"pid": 0},
    "text": {"pid": "10"},
    "none": {"cdpPort": 9104}
  })"));
  const auto alive = alive_set({10, 11});
  rb::Table table;
  auto listed = rb::list_running(table, alive);
  ASSERT_EQ(listed.size(), 2u);
  auto a = table.get("a").value();
  EXPECT_EQ(a.pid, 10u);
  EXPECT_EQ(a.cdp_port, 9100);
  EXPECT_EQ(a.profile_id, "p-a");
  EXPECT_EQ(a.launched_by, "desktop");
  EXPECT_EQ(a.user_data_dir, "");
  auto b = table.get("b").value();
  EXPECT_EQ(b.account_id, "b") << "the key, not the entry's own accountId";
  EXPECT_EQ(b.cdp_port, 0) << "no cdpPort lists as 0";
  EXPECT_EQ(b.cdp_url, "ws://b");
  EXPECT_EQ(b.profile_id, std::nullopt);
  EXPECT_EQ(b.launched_by, "cli");
  EXPECT_EQ(browser_registry::read_shared_state().size(), 6u) << "the listing never writes";

  // An entry an agent launch put in with its own user-data directory is replaced by the rebuild.
  launch::BrowserInstanceInfo stale;
  // The state file has no entry "gone", so the next listing has nothing to rebuild this row from
  // and it must vanish.
  stale.account_id = "gone";
  table.insert(stale);
  rb::list_running(table, alive);
  EXPECT_FALSE(table.get("gone"));

  // The start-up sync fills a table of its own here. It differs from the listing in one default:
  // an entry without launchedBy reads "unknown", where the listing above says "cli".
  rb::Table at_start;
  rb::sync_shared_state_on_startup(at_start, alive);
  EXPECT_EQ(at_start.get("b").value().launched_by, "unknown");
  auto kept = browser_registry::read_shared_state();
  // Unlike the listing, the start-up sync writes: of the six entries the four without a live pid
  // are removed from the file.
  ASSERT_EQ(kept.size(), 2u);
  // Members unchanged (the registry's writer may order keys its own way).
  EXPECT_EQ(nlohmann::json::parse(kept.at("a").dump()),
            nlohmann::json::parse(R"({"pid": 10, "cdpPort": 9100, "cdpUrl": "ws://x", "profileId": "p-a",
                                      "launchedBy": "desktop"})"));
  EXPECT_TRUE(kept.contains("b"));
}

// The listing reads numbers as the registry's own reader does: a pid or port beyond its
// range is no pid or port at all, never its low bits (2^32 + 10 would name process 10).
TEST(RunningBrowsers, NumbersBeyondTheirRangeAreNotCutToTheirLowBits) {
  testsupport::TempHome home;
  // Each number looks plausible once cut down: 74636 is 65536 + 9100 and would turn into port
  // 9100, and -1 in sixteen bits would be 65535.
  write_state(Json::parse(R"({
    "wide-pid": {"pid": 4294967306, "cdpPort": 9100},
    "wide-port": {"pid": 10, "cdpPort": 74636},
    "negative-port": {"pid": 10, "cdpPort": -1}
  })"));
  const auto alive = alive_set({10});
  rb::Table table;
  auto listed = rb::list_running(table, alive);
  // A bad port costs an entry only its port, which reads 0, while a bad pid costs it its place in
  // the list. Both port entries therefore stay, as pid 10 is alive.
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_FALSE(table.get("wide-pid")) << "listed as process 10";
  ASSERT_TRUE(table.get("wide-port"));
  EXPECT_EQ(table.get("wide-port")->cdp_port, 0) << "listed as port 9100";
  EXPECT_EQ(table.get("negative-port")->cdp_port, 0);

  rb::Table at_start;
  rb::sync_shared_state_on_startup(at_start, alive);
  EXPECT_FALSE(at_start.get("wide-pid"));
  auto kept = browser_registry::read_shared_state();
  EXPECT_FALSE(kept.contains("wide-pid")) << "pruned at start-up as not running";
  EXPECT_TRUE(kept.contains("wide-port"));
}

// Content and modification time are both compared, because a rewrite with identical bytes would
// show only in the time. An unparsable file counts as nothing to drop and must not be replaced by
// an empty state.
TEST(RunningBrowsers, StartupLeavesTheDiskAloneWhenNothingIsDropped) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no state.json
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"invalid file", std::string("{not json")},
      {"every entry live", std::string(R"({"a":{"pid":10}})")},
  };
  for (const auto& c : cases) {
    // Each case gets a new home, so the file of one case cannot be found by the next.
    testsupport::TempHome home;
    auto file = browser_registry::state_file().value();
    if (c.file) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << *c.file;
    }
    // Without a file there is no time to read; the default value is only a placeholder and is not
    // compared below.
    const auto before = c.file ? std::filesystem::last_write_time(file) : std::filesystem::file_time_type{};
    rb::Table table;
    rb::sync_shared_state_on_startup(table, alive_set({10}));
    EXPECT_EQ(std::filesystem::exists(file), c.file.has_value()) << c.name;
    if (c.file) {
      std::ifstream in(file);
      std::string now((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(now, *c.file) << c.name;
      EXPECT_EQ(std::filesystem::last_write_time(file), before) << c.name;
    }
    // One bound serves the three cases, since only the last has an entry that could be listed.
    EXPECT_TRUE(rb::list_running(table, alive_set({10})).size() <= 1u) << c.name;
  }
}

TEST(RunningBrowsers, StartupPruningKeepsAConcurrentWriterEntry) {
  // The pruning is one read-modify-write under the registry lock: an entry another
  // program adds meanwhile (here: during the liveness checks) survives it.
  testsupport::TempHome home;
  write_state(Json::parse(R"({"dead":{"pid":12},"live":{"pid":10}})"));
  rb::Table table;
  std::atomic<bool> wrote{false};
  std::thread writer;
  rb::sync_shared_state_on_startup(table, [&](std::uint32_t pid) {
    // The check runs once per entry, but the writer may start only once: assigning to a
    // std::thread that is still joinable ends the program.
    if (!wrote.exchange(true)) {
      // The thread is started here but not joined here. With the registry lock held during the
      // checks, the upsert has to wait for the sync to finish, and a join inside the check would
      // wait forever.
      writer = std::thread([] {
        browser_registry::LaunchedBrowser b;
        b.account_id = "cli-new";
        // Pid 10 passes the check, so the new entry must survive in either order: written before
        // the pruning reads the file it counts as live, and written afterwards it must not be
        // overwritten.
        b.pid = 10;
        (void)browser_registry::upsert_shared_state(b);
      });
    }
    return pid == 10;
  });
  // The state is read only after the writer has ended. The join relies on the check having run at
  // least once, which the two entries see to.
  writer.join();
  auto state = browser_registry::read_shared_state();
  EXPECT_TRUE(state.contains("cli-new"));
  EXPECT_TRUE(state.contains("live"));
  EXPECT_FALSE(state.contains("dead"));
}

// --- kill_browser ---

TEST(KillBrowser, OnlyKnownPidsAreSignalled) {
  testsupport::TempHome home;
  // A real process, so that the signal can be observed, sleeping far longer than the test needs.
  auto child = process::command("sleep").arg("300").spawn().value();
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const std::string refused = "不是本应用记录的浏览器进程";
  launch::OwnedChildren children;
  // As a signed pid, 0 would make kill signal the caller's own process group, 0xFFFFFFFF is -1 and
  // means all processes the caller may signal, and 0x80000000 is negative too. The last value is a
  // running process that neither the children table nor the registry knows yet.
  for (std::uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu, pid}) {
    auto killed = kill_known_browser(children, bad);
    ASSERT_FALSE(killed) << bad;
    EXPECT_EQ(killed.error().message, "Failed to kill process " + std::to_string(bad) + ": " + refused);
  }
  EXPECT_EQ(::kill(child.pid(), 0), 0) << "an unknown pid is never signalled";

  browser_registry::LaunchedBrowser b;
  b.account_id = "shop1";
  b.pid = pid;
  // The registry entry alone makes the pid known; the children table stays empty throughout.
  ASSERT_TRUE(browser_registry::upsert_shared_state(b));
  EXPECT_TRUE(kill_known_browser(children, pid));
  // The wait shows which signal ended the child and also reaps it, so the last call meets a pid
  // that no longer names a process.
  auto status = child.wait().value();
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_TRUE(kill_known_browser(children, pid)) << "a known pid that is gone resolves";
}

// --- Verified close ---

// Plays the browser's monitor on its own thread: hands the first stop request to
// `answer`; a reply it gives back is held unanswered until the monitor goes.
using StopAnswer = std::function<std::optional<launch::StopReply>(launch::StopReply)>;
class FakeMonitor {
 public:
  // The child is registered in the initializer list, before the thread starts, so a close begun
  // after construction finds it. The thread starts in the body, when the members it uses,
  // including done_, are initialised.
  FakeMonitor(launch::OwnedChildren& table, std::uint32_t pid, StopAnswer answer)
      : receiver_(table.insert("shop1", pid)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        if (auto reply = receiver_.try_receive()) {
          // Keeping the returned reply in held_ matters: destroying it would tell the waiting
          // close that it was dropped, and the time-out case could not occur. One request is
          // served, then the thread ends.
          held_ = answer_(std::move(*reply));
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The flag has to be set before the join. A monitor that never got a request would otherwise
  // keep polling and the join would not return.
  ~FakeMonitor() {
    done_ = true;
    thread_.join();
  }

 private:
  launch::StopReceiver receiver_;
  StopAnswer answer_;
  std::optional<launch::StopReply> held_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Holds all that one close needs. The tables build a new fixture for each case, because the
// registry entry, the children and the confirmed list would otherwise carry over.
struct CloseFixture {
  testsupport::TempHome home;
  runtime::RunTime rt = testsupport::run_time();
  sync_engine::Registry registry;
  launch::OwnedChildren table;
  std::vector<std::string> confirmed;
  Status confirm_outcome;
  // The monitor's answer arrives by event; only the case of no answer waits this out.
  std::chrono::milliseconds stop_limit = 60s;

  // The result points into this fixture, which must outlive the close; close() blocks until the
  // work is done, so it does.
  CloseDeps deps() {
    CloseDeps d;
    d.children = &table;
    d.registry = &registry;
    d.stop_limit = stop_limit;
    d.confirm_exit = [this](std::string_view owner, std::string_view session, const cloud_client::Endpoint& cloud,
                            std::optional<std::string_view>) -> Status {
      confirmed.push_back(std::string(owner) + "|" + std::string(session) + "|" + cloud.base());
      return confirm_outcome;
    };
    return d;
  }
  // Writes only the registry entry. The owned child is added separately, so a test can have a
  // recorded browser without a child. The pid equals the one the monitors register.
  void entry(std::optional<std::string> session = "sess-1") {
    browser_registry::LaunchedBrowser b;
    b.account_id = "shop1";
    b.session_id = session;
    b.pid = 4242;
    ASSERT_TRUE(browser_registry::upsert_shared_state(b));
  }
  // The default token names u1, as do the coordinators. The outcome table passes u9 instead, so
  // that the recorded owner tells which source it came from.
  Status close(std::string token = token_for("u1")) {
    return testsupport::block_on(terminate_browser_full("shop1", cloud_client::Endpoint("https://api.test/api/v1"), token, rt, deps()));
  }
};

TEST(VerifiedClose, FailureRowsBeforeTheBrowserIsGone) {
  struct Case {
    const char* name;
    StopAnswer answer;  // none: no monitor at all
    bool monitor_ended;
    std::string error;
  };
  const Case cases[] = {
      {"no owned child", nullptr, false, launch::kNoOwnedChild},
      {"monitor ended", nullptr, true, launch::kMonitorGone},
      {"no reply in time", [](launch::StopReply r) { return std::optional(std::move(r)); }, false,
       launch::kStopTimedOut},
      {"dropped unanswered", [](launch::StopReply) { return std::optional<launch::StopReply>(); }, false,
       launch::kStopUnanswered},
      {"kill failed",
       [](launch::StopReply r) {
         r.send(fail(launch::kStopFailed));
         return std::optional<launch::StopReply>();
       },
       false, launch::kStopFailed},
  };
  for (const auto& c : cases) {
    CloseFixture f;
    // This case alone has to sit out the whole limit, so it is cut from 60 seconds to 200
    // milliseconds.
    if (c.error == launch::kStopTimedOut) f.stop_limit = 200ms;
    f.entry();
    // A coordinator is begun for each row, so that the checks below can tell whether the close
    // reached it.
    auto co = f.registry.begin(cookie_sync::SyncEnv{f.rt}, "shop1", "p1", std::nullopt, token_for("u1"), false);
    std::optional<FakeMonitor> monitor;
    if (c.answer) monitor.emplace(f.table, 4242, c.answer);
    if (c.monitor_ended) (void)f.table.insert("shop1", 4242);  // its receiver dropped at once
    auto closed = f.close();
    ASSERT_FALSE(closed) << c.name;
    EXPECT_EQ(closed.error().message, c.error) << c.name;
    EXPECT_TRUE(browser_registry::get_browser_state("shop1")) << c.name << ": entry kept";
    EXPECT_TRUE(f.confirmed.empty()) << c.name << ": no exit record";
    // Ownership is checked before the coordinator is touched.
    EXPECT_EQ(co->is_closed(), c.answer != nullptr || c.monitor_ended) << c.name;
    EXPECT_EQ(co->close_managed(), c.answer != nullptr || c.monitor_ended) << c.name;
  }
}

// Once the stop is confirmed, each row expects an error or none, the exit records made and whether
// the registry entry remains. The coordinator's owner wins over the token's: with both present, u1
// is recorded and not u9.
TEST(VerifiedClose, OutcomesOnceTheMonitorConfirmed) {
  StopAnswer ok = [](launch::StopReply r) {
    r.send(Status{});
    return std::optional<launch::StopReply>();
  };
  struct Case {
    const char* name;
    bool coordinator;
    std::optional<std::string> session;
    std::string token;
    Status confirm;
    std::optional<std::string> error;
    std::vector<std::string> confirmed;
    bool entry_kept;
  };
  // Two errors can meet in one close: a missing hand-off still lets the exit be recorded and the
  // entry removed, and a failing exit record then takes the place of the hand-off error.
  const Case cases[] = {
      {"no coordinator: success", false, "sess-1", token_for("u9"), Status{}, std::nullopt,
       {"u9:org|sess-1|https://api.test/api/v1"}, false},
      {"coordinator without a confirmed version", true, "sess-1", token_for("u9"), Status{},
       sync_engine::kNoHandoff, {"u1:org|sess-1|https://api.test/api/v1"}, false},
      {"no session id: no exit record", false, std::nullopt, token_for("u9"), Status{}, std::nullopt, {}, false},
      {"no owner from coordinator or token", false, "sess-1", "not-a-jwt", Status{}, kExitIdentityUnknown, {},
       true},
      {"exit record fails", false, "sess-1", token_for("u9"), fail("浏览器已退出，网络恢复后重试确认"),
       kExitUnconfirmed, {"u9:org|sess-1|https://api.test/api/v1"}, false},
      {"exit failure replaces the hand-off error", true, "sess-1", token_for("u9"), fail("x"), kExitUnconfirmed,
       {"u1:org|sess-1|https://api.test/api/v1"}, false},
  };
  for (const auto& c : cases) {
    CloseFixture f;
    f.entry(c.session);
    // Only matters in rows that get as far as recording the exit; without a session id or an owner
    // the callback is not called.
    f.confirm_outcome = c.confirm;
    std::shared_ptr<sync_engine::Coordinator> co;
    if (c.coordinator) {
      co = f.registry.begin(cookie_sync::SyncEnv{f.rt}, "shop1", "p1", std::nullopt, token_for("u1"), false);
    }
    FakeMonitor monitor(f.table, 4242, ok);
    auto closed = f.close(c.token);
    EXPECT_EQ(closed.has_value(), !c.error) << c.name;
    if (c.error && !closed) {
      EXPECT_EQ(closed.error().message, *c.error) << c.name;
    }
    EXPECT_EQ(f.confirmed, c.confirmed) << c.name;
    // The entry stays only in the row where no owner can be named. A failed exit record does not
    // keep it.
    EXPECT_EQ(browser_registry::get_browser_state("shop1").has_value(), c.entry_kept) << c.name;
    if (co) {
      EXPECT_TRUE(co->is_closed()) << c.name;
    }
  }
}

// The coordinator exists but the registry has no entry for the account. The close must fail at
// that lookup, before it closes the coordinator.
TEST(VerifiedClose, NoEntryTouchesNothing) {
  CloseFixture f;
  auto co = f.registry.begin(cookie_sync::SyncEnv{f.rt}, "shop1", "p1", std::nullopt, token_for("u1"), false);
  auto closed = f.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "账号 shop1 没有运行中的浏览器");
  EXPECT_FALSE(co->is_closed());
}

}  // namespace
}  // namespace vorlix::desktop
