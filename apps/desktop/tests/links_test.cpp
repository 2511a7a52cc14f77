#include "links.h"

#include <gtest/gtest.h>

#include "fake_app.h"

namespace vorlix::desktop {
namespace {

using testing::FakeApp;

const std::string kLinkTicket = "0123456789abcdef0123456789ABCDEF01234567";

TEST(Links, RunningLinksAreQueuedAnnouncedAndBringTheWindowForward) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  handle_open_urls(app, json::Json::array({"vorlix-seller://sso/result?code=1&state=2",
                                           "vorlix-seller://open?ticket=" + kLinkTicket, "https://example.com/"}));
  EXPECT_EQ(app.state<PendingSsoResults>()->take(), std::vector<std::string>{"code=1&state=2"});
  EXPECT_EQ(app.state<PendingHandoffTickets>()->take(), std::vector<std::string>{kLinkTicket});
  const auto events = app.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "sso-result");
  EXPECT_EQ(events[0].payload, "code=1&state=2");
  EXPECT_EQ(events[1].event, "launcher-handoff");
  EXPECT_EQ(events[1].payload, kLinkTicket);
  EXPECT_EQ(app.main->calls(), (std::vector<std::string>{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
}

TEST(Links, EmptySsoQueryIsAnnouncedButNotQueued) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  handle_open_urls(app, json::Json::array({"vorlix-seller://sso/result?"}));
  EXPECT_TRUE(app.state<PendingSsoResults>()->take().empty());
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].payload, "");
}

TEST(Links, UnrecognisedOrMalformedPayloadsChangeNothing) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  handle_open_urls(app, json::Json::array({"not a url", "https://x/y"}));
  handle_open_urls(app, json::Json("vorlix-seller://sso/result?a=1"));  // not a list
  handle_open_urls(app, json::Json::array({"vorlix-seller://sso/result?a=1", 5}));
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(app.main->calls().empty());
  EXPECT_TRUE(app.state<PendingSsoResults>()->take().empty());
}

TEST(Links, StartLinksAreQueuedWithoutEvents) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  queue_start_links(app, {"vorlix-seller://sso/result?x=1", "vorlix-seller://h?ticket=" + kLinkTicket});
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(app.state<PendingSsoResults>()->take(), std::vector<std::string>{"x=1"});
  EXPECT_EQ(app.state<PendingHandoffTickets>()->take(), std::vector<std::string>{kLinkTicket});
  EXPECT_FALSE(app.main->calls().empty()) << "start-up links still bring the window forward";
}

TEST(Links, SecondLaunch) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  handle_second_launch(app, {"/usr/bin/vorlix-seller", "--handoff=" + kLinkTicket, "--other"});
  EXPECT_EQ(app.state<PendingHandoffTickets>()->take(), std::vector<std::string>{kLinkTicket});
  ASSERT_EQ(app.emitted().size(), 1u);

  // A shop link goes to the page as the deep-link facility announces it; the page checks it.
  auto shop_owner = std::make_shared<FakeApp>();
  FakeApp& shop = *shop_owner;
  handle_second_launch(shop, {"/usr/bin/vorlix-seller", "vorlix-seller://shops/a1/open", "https://x/y", "--flag"});
  ASSERT_EQ(shop.emitted().size(), 1u);
  EXPECT_EQ(shop.emitted()[0].event, "deep-link://new-url");
  EXPECT_EQ(shop.emitted()[0].payload, json::Json::array({"vorlix-seller://shops/a1/open"}));
  EXPECT_TRUE(shop.state<PendingSsoResults>()->take().empty());

  auto quiet_owner = std::make_shared<FakeApp>();
  FakeApp& quiet = *quiet_owner;
  handle_second_launch(quiet, {"/usr/bin/vorlix-seller"});
  EXPECT_TRUE(quiet.emitted().empty());
  EXPECT_EQ(quiet.main->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}))
      << "a second launch always brings the window forward";
}


// Events reach the pages through the main loop, as the shell delivers them: the page
// must have a link's event before the window comes forward.
class QueuedEventsApp : public testing::LoopApp {
 public:
  Status emit_all(std::string_view event, const json::Json& payload) override {
    post_to_main([this, event = std::string(event), payload] {
      window_calls_at_event.push_back(main->calls().size());
      (void)FakeApp::emit_all(event, payload);
    });
    return {};
  }
  std::vector<std::size_t> window_calls_at_event;  // main thread only
};

TEST(Links, TheEventComesBeforeTheWindowIsBroughtForward) {
  for (const std::string& arg : std::vector<std::string>{"vorlix-seller://sso/result?code=9", "--handoff=" + kLinkTicket}) {
    auto app = std::make_shared<QueuedEventsApp>();
    app->on_main([&] { handle_second_launch(*app, {"/usr/bin/vorlix-seller", arg}); });
    app->on_main([] {});  // everything queued before this has run
    std::vector<std::size_t> at_event;
    app->on_main([&] { at_event = app->window_calls_at_event; });
    EXPECT_EQ(at_event, std::vector<std::size_t>{0}) << arg << ": the window moved before the page had its event";
    const auto calls = app->main->calls();
    ASSERT_GE(calls.size(), 3u) << arg;
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 3), (std::vector<std::string>{"show", "unminimize", "focus"}))
        << arg;
  }
}

}  // namespace
}  // namespace vorlix::desktop
