#include "links.h"

#include <gtest/gtest.h>

#include "fake_app.h"

namespace vorlix::desktop {
namespace {

using testing::FakeApp;

const std::string kTicket = "0123456789abcdef0123456789ABCDEF01234567";

TEST(Links, RunningLinksAreQueuedAnnouncedAndBringTheWindowForward) {
  FakeApp app;
  handle_open_urls(app, json::Json::array({"vorlix-seller://sso/result?code=1&state=2",
                                           "vorlix-seller://open?ticket=" + kTicket, "https://example.com/"}));
  EXPECT_EQ(app.state<PendingSsoResults>()->take(), std::vector<std::string>{"code=1&state=2"});
  EXPECT_EQ(app.state<PendingHandoffTickets>()->take(), std::vector<std::string>{kTicket});
  const auto events = app.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "sso-result");
  EXPECT_EQ(events[0].payload, "code=1&state=2");
  EXPECT_EQ(events[1].event, "launcher-handoff");
  EXPECT_EQ(events[1].payload, kTicket);
  EXPECT_EQ(app.main->calls(), (std::vector<std::string>{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
}

TEST(Links, EmptySsoQueryIsAnnouncedButNotQueued) {
  FakeApp app;
  handle_open_urls(app, json::Json::array({"vorlix-seller://sso/result?"}));
  EXPECT_TRUE(app.state<PendingSsoResults>()->take().empty());
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].payload, "");
}

TEST(Links, UnrecognisedOrMalformedPayloadsChangeNothing) {
  FakeApp app;
  handle_open_urls(app, json::Json::array({"not a url", "https://x/y"}));
  handle_open_urls(app, json::Json("vorlix-seller://sso/result?a=1"));  // not a list
  handle_open_urls(app, json::Json::array({"vorlix-seller://sso/result?a=1", 5}));
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(app.main->calls().empty());
  EXPECT_TRUE(app.state<PendingSsoResults>()->take().empty());
}

TEST(Links, StartLinksAreQueuedWithoutEvents) {
  FakeApp app;
  queue_start_links(app, {"vorlix-seller://sso/result?x=1", "vorlix-seller://h?ticket=" + kTicket});
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(app.state<PendingSsoResults>()->take(), std::vector<std::string>{"x=1"});
  EXPECT_EQ(app.state<PendingHandoffTickets>()->take(), std::vector<std::string>{kTicket});
  EXPECT_FALSE(app.main->calls().empty()) << "start-up links still bring the window forward";
}

TEST(Links, SecondLaunch) {
  FakeApp app;
  handle_second_launch(app, {"/usr/bin/vorlix-seller", "--handoff=" + kTicket, "--other"});
  EXPECT_EQ(app.state<PendingHandoffTickets>()->take(), std::vector<std::string>{kTicket});
  ASSERT_EQ(app.emitted().size(), 1u);

  FakeApp quiet;
  handle_second_launch(quiet, {"/usr/bin/vorlix-seller"});
  EXPECT_TRUE(quiet.emitted().empty());
  EXPECT_EQ(quiet.main->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}))
      << "a second launch always brings the window forward";
}

}  // namespace
}  // namespace vorlix::desktop
