// The children table and the stop request: replacement, remove-if-same-pid, and every
// way a request can end for its requester.

#include "vorlix/launch/owned_children.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vorlix/testsupport/block_on.h"

namespace vorlix::launch {
namespace {

using namespace std::chrono_literals;

TEST(OwnedChildren, ReplaceAndRemoveOnlyTheSamePid) {
  OwnedChildren table;
  auto first = table.insert("shop1", 100);
  auto second = table.insert("shop1", 200);  // a relaunch of the account
  EXPECT_EQ(table.pid_of("shop1"), 200u);
  EXPECT_TRUE(table.owns_pid(200));
  EXPECT_FALSE(table.owns_pid(100));

  // The old monitor's channel has no sender left; requests reach the new one.
  auto sender = table.sender("shop1");
  ASSERT_TRUE(sender);
  EXPECT_FALSE(table.remove_if_pid("shop1", 100)) << "the older monitor leaves the newer entry";
  EXPECT_EQ(table.pid_of("shop1"), 200u);
  EXPECT_TRUE(table.remove_if_pid("shop1", 200));
  EXPECT_FALSE(table.pid_of("shop1"));
  EXPECT_FALSE(table.remove_if_pid("shop1", 200));
  EXPECT_FALSE(first.try_receive());
}

// Runs a close request while `answer` plays the monitor on another thread.
template <class Answer>
Status request_with(OwnedChildren& table, StopReceiver receiver, Answer answer, std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread monitor([&, r = std::move(receiver)]() mutable {
    while (!done.load()) {
      if (auto reply = r.try_receive()) {
        answer(std::move(*reply), r);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto outcome = testsupport::block_on(close_owned_child(table, "shop1", limit));
  done = true;
  monitor.join();
  return outcome;
}

TEST(CloseOwnedChild, EveryWayARequestEnds) {
  {
    OwnedChildren table;
    EXPECT_EQ(testsupport::block_on(close_owned_child(table, "shop1", 1s)).error().message, kNoOwnedChild);
  }
  {
    OwnedChildren table;
    { auto gone = table.insert("shop1", 1); }  // the monitor has ended
    EXPECT_EQ(testsupport::block_on(close_owned_child(table, "shop1", 1s)).error().message, kMonitorGone);
  }
  {
    OwnedChildren table;
    auto silent = table.insert("shop1", 1);  // never reads its channel
    EXPECT_EQ(testsupport::block_on(close_owned_child(table, "shop1", 50ms)).error().message, kStopTimedOut);
  }
  struct Case {
    const char* name;
    std::function<void(StopReply, StopReceiver&)> answer;
    Status expected;
  };
  const Case cases[] = {
      {"success", [](StopReply r, StopReceiver&) { r.send(Status{}); }, Status{}},
      {"kill failed", [](StopReply r, StopReceiver&) { r.send(fail(kStopFailed)); }, fail(kStopFailed)},
      {"dropped unanswered", [](StopReply, StopReceiver&) {}, fail(kStopUnanswered)},
  };
  for (const auto& c : cases) {
    OwnedChildren table;
    auto receiver = table.insert("shop1", 1);
    auto outcome = request_with(table, std::move(receiver), c.answer, 10s);
    EXPECT_EQ(outcome.has_value(), c.expected.has_value()) << c.name;
    if (!c.expected) {
      EXPECT_EQ(outcome.error().message, c.expected.error().message) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorlix::launch
