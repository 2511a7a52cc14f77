/*
 * Checks how two session states become a Change and that a running watcher delivers it.
 * session_change is tested as a plain function over a table. The watcher runs on its own thread
 * and hands its changes to a Seen, whose mutex and condition variable let the test thread wait for
 * them. The long test waits for each expected change before going on, because writes in quick
 * succession may be seen as one.
 */
#include "vorlix/session/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "vorlix/session/store.h"

namespace vorlix::session::watch {
namespace {

using testing::sample;
using testing::SessionTest;
using testing::write_text;

TEST(SessionChange, Table) {
  const Session base = sample("u1", 5000);
  // Each edit works on a copy, so one case cannot affect another.
  auto with = [&](auto edit) {
    Session s = base;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    std::optional<Session> previous, current;
    std::optional<Change> change;
  };
  // The first part of a Change is the current user key, empty after a logout; the second says
  // whether the user changed. Dropping the user key turns "u1" into ":o1", so that counts as
  // another user.
  const Case cases[] = {
      {"none to none", std::nullopt, std::nullopt, std::nullopt},
      {"sign-in", std::nullopt, base, Change{"u1", true}},
      {"logout", base, std::nullopt, Change{std::nullopt, true}},
      {"other user", base, with([](Session& s) { s.user_key = "u2"; }), Change{"u2", true}},
      {"org fallback key", base, with([](Session& s) { s.user_key.reset(); }), Change{":o1", true}},
      {"same user, new tokens", base, with([](Session& s) { s.access_token = "x", s.expires_at = 6000; }),
       Change{"u1", false}},
      {"scopes alone", base, with([](Session& s) { s.scopes.push_back("c"); }), Change{"u1", false}},
      {"scopes reordered", base, with([](Session& s) { std::swap(s.scopes[0], s.scopes[1]); }), Change{"u1", false}},
      {"id token appears", base, with([](Session& s) { s.id_token = "i"; }), Change{"u1", false}},
      {"only updatedAt and updatedBy", base, with([](Session& s) { s.updated_at = 9, s.updated_by = "z"; }),
       std::nullopt},
      {"only version", base, with([](Session& s) { s.version = 2; }), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_change(c.previous, c.current), c.change) << c.name;
}

// Collects the callbacks of a running watcher.
class Seen {
 public:
  void add(const Change& c) {
    std::lock_guard g(m_);
    changes_.push_back(c);
    cv_.notify_all();
  }
  // Waits (generously) until the latest change is `expected`.
  bool wait_last(const Change& expected) {
    std::unique_lock g(m_);
    // The condition is checked under the mutex before sleeping, so a change that came before the
    // call is not missed. The result is false if ten seconds pass without a match.
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return !changes_.empty() && changes_.back() == expected; });
  }
  // Returns a copy, so the caller can go through it while the watcher keeps adding.
  std::vector<Change> now() {
    std::lock_guard g(m_);
    return changes_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Change> changes_;
};

TEST_F(SessionTest, WatcherReportsChangesByContent) {
  // Declared before the watcher so that it outlives it: the jthread's destructor asks it to stop
  // and joins it first.
  Seen seen;
  std::jthread watcher([&](std::stop_token stop) {
    run_session_watcher(std::chrono::milliseconds(20), [&](const Change& c) { seen.add(c); }, stop);
  });
  // Until the watcher has taken its first look, a write may go unseen: sign a primer
  // user in and out until it is reported.
  for (int i = 0; i < 200 && seen.now().empty(); ++i) {
    // The expiry grows with each round, so every write passes the replacement rule for the same
    // user and changes the content. The loop gives up after about 200 * 50 ms = 10 s.
    ASSERT_TRUE(store::write_unlocked(sample("primer", 1000 + i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(seen.now().empty()) << "the watcher never reported the primer";

  ASSERT_TRUE(store::write_unlocked(sample("u1", 5000)));
  ASSERT_TRUE(seen.wait_last(Change{"u1", true}));

  Session same = sample("u1", 5000);
  same.updated_at = 77;
  same.updated_by = "again";
  // Equal tokens and expiry let this write through, but it changes only the two bookkeeping
  // fields. Had it been reported, the count below could be 2.
  ASSERT_TRUE(store::write_unlocked(same));
  Session refreshed = sample("u1", 6000);
  refreshed.access_token = "at-2";
  ASSERT_TRUE(store::write_unlocked(refreshed));
  ASSERT_TRUE(seen.wait_last(Change{"u1", false}));
  const auto changes = seen.now();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Change{"u1", false}), 1)
      << "a rewrite of updatedAt and updatedBy alone is no change";

  // Written directly, since the store would not produce broken text.
  write_text(session_path(), "{broken");
  EXPECT_TRUE(seen.wait_last(Change{std::nullopt, true})) << "an unreadable file counts as a logout";

  ASSERT_TRUE(store::write_unlocked(sample("u3", 7000)));
  EXPECT_TRUE(seen.wait_last(Change{"u3", true}));
}

TEST_F(SessionTest, WatcherSendsNothingForTheStateAtStart) {
  ASSERT_TRUE(store::write_unlocked(sample("u1", 5000)));
  Seen seen;
  {
    std::jthread watcher([&](std::stop_token stop) {
      run_session_watcher(std::chrono::milliseconds(10), [&](const Change& c) { seen.add(c); }, stop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen.now().empty());
}

}  // namespace
}  // namespace vorlix::session::watch
