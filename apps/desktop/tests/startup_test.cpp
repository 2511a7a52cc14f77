/*
 * Drives the desktop app's startup handlers directly: window close, tray, session changes and the
 * move of the extension directory, then the automation switch, the content policies and the real
 * program's failing start. The handler tests put state into a FakeApp, hand in StartupServices
 * callbacks that count or log, and read the result from the window calls, emitted events, exit
 * code and that same state. The automation and program tests depend on environment variables
 * instead, which is why the first of these puts the old value back when it ends.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "app_assets.h"
#include "context.h"
#include "fake_app.h"
#include "page_policy.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using testing::FakeApp;

TEST(CloseRequest, CompactModeHidesInsteadOfClosing) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  StartupServices services;
  int gateway_stops = 0;
  services.shutdown_agent_gateway = [&] { ++gateway_stops; };
  // Marked as running for both halves, so the zero count in compact mode comes from hiding and not
  // from there being nothing to stop.
  app.state<OpenclawState>()->runtime_started = true;

  app.state<CompactMode>()->on = true;
  bool prevented = false;
  on_window_event(app, *app.main, {shell::WindowEventKind::close_requested, &prevented}, services);
  EXPECT_TRUE(prevented);
  EXPECT_EQ(app.main->calls(), std::vector<std::string>{"hide"});
  EXPECT_EQ(gateway_stops, 0);

  app.state<CompactMode>()->on = false;
  // Cleared because the first half left it true; a handler that writes only when it prevents the
  // close would otherwise seem to prevent this one as well.
  prevented = false;
  on_window_event(app, *app.main, {shell::WindowEventKind::close_requested, &prevented}, services);
  EXPECT_FALSE(prevented);
  EXPECT_EQ(gateway_stops, 1) << "the gateway this app started stops with the window";
}

TEST(CloseRequest, BusyAgentStateLeavesTheGatewayRunning) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  StartupServices services;
  int gateway_stops = 0;
  services.shutdown_agent_gateway = [&] { ++gateway_stops; };
  auto openclaw = app.state<OpenclawState>();
  openclaw->runtime_started = true;
  // Held until the test ends, on the thread that calls the handler, so a handler that waited for
  // the lock would never return. It has to give up on the gateway and still let the window close.
  std::lock_guard held(openclaw->mutex);  // a command holds the state
  bool prevented = false;
  on_window_event(app, *app.main, {shell::WindowEventKind::close_requested, &prevented}, services);
  EXPECT_FALSE(prevented) << "the window still closes";
  EXPECT_EQ(gateway_stops, 0);
}

TEST(CloseRequest, OtherEventsAreIgnored) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  app.state<CompactMode>()->on = true;
  // Compact mode is on, so taking this event for a close would show up as a "hide" call. It
  // carries no pointer for an answer, so the kind has to be checked before anything is written
  // through it.
  on_window_event(app, *app.main, {shell::WindowEventKind::moved, nullptr}, {});
  EXPECT_TRUE(app.main->calls().empty());
}

TEST(Tray, MenuAndIcon) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  on_tray_menu(app, "tray_open");
  EXPECT_EQ(app.main->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  on_tray_menu(app, "something_else");
  EXPECT_EQ(app.exit_code, std::nullopt);
  on_tray_menu(app, "tray_quit");
  EXPECT_EQ(app.exit_code, 0);

  FakeApp icon;
  using Kind = shell::TrayIconEvent::Kind;
  // Three near misses, one field off at a time: button pressed instead of released, right instead
  // of left, double click instead of click.
  on_tray_icon(icon, {Kind::click, shell::MouseButton::left, shell::ButtonState::down});
  on_tray_icon(icon, {Kind::click, shell::MouseButton::right, shell::ButtonState::up});
  on_tray_icon(icon, {Kind::double_click, shell::MouseButton::left, shell::ButtonState::up});
  EXPECT_TRUE(icon.main->calls().empty()) << "only the left button's release shows the window";
  on_tray_icon(icon, {Kind::click, shell::MouseButton::left, shell::ButtonState::up});
  EXPECT_EQ(icon.main->calls().size(), 3u);
}

TEST(SessionWatchReaction, EventsAndTheAgentRuntime) {
  auto app_owner = std::make_shared<FakeApp>();  // work posted to the main loop holds a weak handle
  FakeApp& app = *app_owner;
  std::vector<std::string> order;
  StartupServices services;
  services.reconcile_session_runtime = [&] { order.push_back("reconcile"); };
  services.ensure_current_identity = [&](const std::string& key) {
    order.push_back("check " + key);
    return false;
  };
  auto openclaw = app.state<OpenclawState>();
  openclaw->runtime_started = true;
  openclaw->bound_user_key = "u1";

  // The first field becomes the payload of the identity event, the second says whether the
  // identity changed. With false only the session event goes out, without a payload even though a
  // key is given.
  on_session_change(app, {"u1", false}, services);
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].event, "vorlix-session-changed");
  EXPECT_EQ(app.emitted()[0].payload, nullptr);
  EXPECT_TRUE(order.empty()) << "same identity: no agent-runtime call";

  // A change without a key: the list keeps the earlier event, so 1 + 2 makes 3, and the session
  // event precedes the identity event, whose missing key is sent as null.
  on_session_change(app, {std::nullopt, true}, services);
  const auto events = app.emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "vorlix-session-changed");
  EXPECT_EQ(events[2].event, "vorlix-identity-changed");
  EXPECT_EQ(events[2].payload, nullptr);
  // The key checked is the bound one from the state, since this change brings none, and
  // reconciling comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"reconcile", "check u1"}));
  EXPECT_FALSE(openclaw->runtime_started) << "a failed identity check empties the state";
  EXPECT_EQ(openclaw->bound_user_key, std::nullopt);

  // The failed check above has cleared the bound key, so this change adds only a "reconcile" to
  // the two entries logged so far.
  on_session_change(app, {":o1", true}, services);
  EXPECT_EQ(app.emitted().back().payload, ":o1");
  EXPECT_EQ(order.size(), 3u) << "no bound user key: nothing to check";
}

TEST(Migration, ExtensionDirectory) {
  testsupport::TempDir dir;
  const auto old_dir = dir.path() / "extensions" / "vorlix-helper";
  const auto new_dir = dir.path() / "extensions" / "vorlix-chrome-extension";

  std::filesystem::create_directories(old_dir);
  // The temporary stream closes at the end of the statement, so the file is written before the
  // move. Finding it in the new directory shows that the contents came along and not just that a
  // directory was made.
  std::ofstream(old_dir / "state") << "x";
  migrate_extension_dir(dir.path());
  EXPECT_FALSE(std::filesystem::exists(old_dir));
  EXPECT_TRUE(std::filesystem::exists(new_dir / "state"));

  // Both present: nothing moves.
  std::filesystem::create_directories(old_dir);
  migrate_extension_dir(dir.path());
  EXPECT_TRUE(std::filesystem::exists(old_dir));
  EXPECT_TRUE(std::filesystem::exists(new_dir / "state"));

  // Neither: nothing happens.
  testsupport::TempDir empty;
  migrate_extension_dir(empty.path());
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "extensions"));
}

}  // namespace
}  // namespace vorlix::desktop

#include "context.h"
#include "vorlix/process/command.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

// WebDriver may drive the window only when the test setting says exactly "1".
TEST(StartupContract, AutomationOnlyWithTheTestSetting) {
  const char* before = std::getenv("VORLIX_TEST_AUTOMATION");
  // Copied at once, because setenv and unsetenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"", false}, {"0", false}, {"true", false}, {"1 ", false},
  };
  for (const auto& [value, allowed] : cases) {
    if (value) {
      setenv("VORLIX_TEST_AUTOMATION", value->c_str(), 1);
    } else {
      unsetenv("VORLIX_TEST_AUTOMATION");
    }
    EXPECT_EQ(automation_allowed(), allowed) << value.value_or("<unset>");
    EXPECT_EQ(build_context([](const shell::AssetRequest&) { return shell::AssetResponse{}; }).automation, allowed)
        << value.value_or("<unset>");
  }
  // Later tests and child processes share this environment, so a variable that was absent is
  // removed again, not left empty.
  if (saved) {
    setenv("VORLIX_TEST_AUTOMATION", saved->c_str(), 1);
  } else {
    unsetenv("VORLIX_TEST_AUTOMATION");
  }
}

// The window's boot page allows images from the cloud the program speaks to (the account
// avatars lie there), by its origin alone; any other address keeps the deployment's cloud.
TEST(ContentPolicy, ImagesLoadFromTheProgramsCloudAndNoWider) {
  const std::string fixed = " https://cdn.jsdelivr.net https://static.vorlix.com https://m.media-amazon.com";
  // An upper-case host is lowered, port 8443 stays, port 443 goes because it is the https default,
  // and path, query and fragment are cut. An empty, unparsable, file or javascript address has no
  // usable web origin and falls back to the deployment's cloud.
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.vorlix.com/api/v1", "img-src 'self' data:" + fixed + " https://api.vorlix.com"},
      {"http://127.0.0.1:4321/api/v1", "img-src 'self' data:" + fixed + " http://127.0.0.1:4321"},
      {"https://Cloud.Example.com:8443/api/v1?x=1#top", "img-src 'self' data:" + fixed + " https://cloud.example.com:8443"},
      {"https://cloud.example.com:443/api/v1", "img-src 'self' data:" + fixed + " https://cloud.example.com"},
      {"", "img-src 'self' data:" + fixed + " https://api.vorlix.com"},
      {"file:///etc/passwd", "img-src 'self' data:" + fixed + " https://api.vorlix.com"},
      {"javascript:alert(1)", "img-src 'self' data:" + fixed + " https://api.vorlix.com"},
      {"not a url", "img-src 'self' data:" + fixed + " https://api.vorlix.com"},
  };
  for (const auto& [api_base, img_src] : cases) {
    const auto page = embedded_frontend_assets(api_base)(shell::AssetRequest{.path = "/index.html", .url = ""});
    std::string policy;
    for (const auto& [name, value] : page.headers) {
      if (name == "Content-Security-Policy") policy = value;
    }
    ASSERT_FALSE(policy.empty()) << api_base;
    const auto at = policy.find("img-src");
    ASSERT_NE(at, std::string::npos) << policy;
    // Cuts one directive out of the policy: up to the next ';', or to the end of the string when
    // it is the last.
    const auto end = policy.find(';', at);
    EXPECT_EQ(policy.substr(at, end == std::string::npos ? std::string::npos : end - at), img_src) << api_base;
    // Only the images widen: what the page may connect to stays as it was.
    EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:* "), std::string::npos) << policy;
  }
}

// The whole policy of each kind of build, word for word: the two share most of their
// sources, each in its own order.
TEST(StartupContract, EachBuildsPolicyListsItsSourcesInOrder) {
  // Starts with ';' because it closes the connect-src list, the one directive in which the two
  // builds differ.
  const std::string others =
      "; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
      "https://cdn.jsdelivr.net https://static.vorlix.com https://m.media-amazon.com https://api.vorlix.com";
  // Compared as whole strings: a browser does not care about the order of sources, but moving one
  // fails here.
  EXPECT_EQ(production_csp(),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
            "ws://localhost:* ipc: http://ipc.localhost https://api.vorlix.com wss://api.vorlix.com "
            "https://auth.vorlix.com http://localhost:18789 ws://localhost:18789" +
                others);
  EXPECT_EQ(development_csp(),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
            "ws://localhost:* https://api.vorlix.com wss://api.vorlix.com https://auth.vorlix.com ipc: "
            "http://ipc.localhost http://localhost:1420 http://localhost:4200 ws://localhost:4200 "
            "http://localhost:4100 http://localhost:4000 http://localhost:18789 ws://localhost:18789 "
            "https://dev.vorlix.com" +
                others);
}

// The real program when its application cannot be built: it ends with status 101 and
// says why on standard error.
TEST(StartupContract, AnApplicationThatCannotBeBuiltEndsWith101) {
  testsupport::TempHome home;
  struct Case {
    const char* name;
    std::string home;
    const char* says;
  };
  // /dev/null is no directory, so nothing can be created below it, whoever runs the test.
  const Case cases[] = {
      {"no display", home.path().string(), "cannot open the display"},
      // The single-instance claim needs the runtime directory under HOME.
      {"single-instance claim fails", "/dev/null/no-home", "error while running vorlix application"},
  };
  for (const auto& c : cases) {
    // Both rows run without a display and without an inherited runtime directory setting, which
    // leaves HOME as the one thing that differs.
    auto done = process::command(VORLIX_SELLER_BIN)
                    .env("HOME", c.home)
                    .env_remove("DISPLAY")
                    .env_remove("WAYLAND_DISPLAY")
                    .env_remove("VORLIX_SESSION_RUNTIME_DIR")
                    .output(64 << 20, std::chrono::minutes(10));
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().message;
    EXPECT_EQ(done->exit_code, 101) << c.name << ": " << done->stderr_text;
    EXPECT_NE(done->stderr_text.find(c.says), std::string::npos) << c.name << ": " << done->stderr_text;
  }
}

}  // namespace
}  // namespace vorlix::desktop
