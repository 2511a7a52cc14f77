// The app handle and the run's outcome, with no page involved.

#include "vorlix/shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "harness.h"

namespace vorlix::shell {
namespace {

using testing::context_with;
using testing::DisplayTest;
using ::testing::HasSubstr;
using testing::serve;

using AppTest = DisplayTest;

// A setup that returns an error must end run() with status 1 and the message on stderr, without
// the event loop ever starting.
TEST_F(AppTest, FailedSetupEndsTheRunWithStatusOne) {
  auto context = context_with({WindowConfig{.label = "main", .visible = false}},
                              serve({{"/index.html", AssetResponse{.body = "<p>main</p>"}}}));
  bool ran_loop = false;
  Builder builder;
  builder.setup([&](App& app) -> Status {
    // Serves as the probe: queued work runs only if the loop does, so the flag must still be false
    // at the end.
    app.post_to_main([&] { ran_loop = true; });
    return fail("the store is unreadable");
  });
  ::testing::internal::CaptureStderr();
  const int code = builder.run(std::move(context), {"app"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, HasSubstr("error while running vorlix application: the store is unreadable"));
  EXPECT_FALSE(ran_loop) << "the event loop ran after a failed setup";
}

struct Counter {
  int value = 0;
};
// Never passed to manage(), so asking for its state shows what an unknown type gives: null.
struct Unmanaged {};

// Collects what the App handle reports during setup into `seen` and checks it after run() returns.
// The checks come last so that they also cover what happens in the loop and at shutdown.
TEST_F(AppTest, HandleAnswersFromTheBuilderAndContext) {
  auto counter = std::make_shared<Counter>();
  struct Seen {
    std::vector<std::string> plugins, deep_links;
    std::string data_dir, identifier;
    std::shared_ptr<Counter> counter;
    bool unmanaged_is_null = false, no_windows = false, work_on_main = false;
  } seen;

  Builder builder;
  // The socket sits in a "run" directory under the test's home, so the instance running here is
  // separate from any real one.
  builder.single_instance({home_.path() / "run" / "app.sock", nullptr})
      .deep_link({"vorlix-seller"})
      .plugin("store")
      .plugin("updater")
      .manage(counter)
      .setup([&](App& app) -> Status {
        seen.plugins = app.plugins();
        seen.deep_links = app.deep_link_start_urls();
        auto dir = app.app_data_dir();
        seen.data_dir = dir ? dir->string() : "error: " + dir.error().message;
        seen.identifier = app.context().identifier;
        seen.counter = app.state<Counter>();
        seen.unmanaged_is_null = app.state<Unmanaged>() == nullptr;
        seen.no_windows = app.windows().empty() && app.get_window("main") == nullptr;
        const auto main_thread = std::this_thread::get_id();
        // Posts from a second thread to show that the work still lands on the main one. The join
        // happens inside setup, before the loop runs, so post_to_main has to queue the work and
        // return; waiting for it to run would deadlock.
        std::thread([&app, &seen, main_thread] {
          app.post_to_main([&app, &seen, main_thread] {
            seen.work_on_main = std::this_thread::get_id() == main_thread;
            // Ends the run from inside the posted work. If that work never ran, the loop would not
            // get this exit code.
            app.exit(7);
          });
        }).join();
        net_.arm(app);
        return {};
      });
  // The first argument is the program path and "--minimized" has no scheme, so only the last one
  // can count as a deep link.
  const int code = builder.run(context_with({}), {"/usr/bin/app", "--minimized", "vorlix-seller://open?id=1"});

  EXPECT_EQ(code, 7) << "the code given to exit()";
  // single_instance() and deep_link() add their names to the list as plugin() does, in the order
  // of the calls.
  EXPECT_EQ(seen.plugins, (std::vector<std::string>{"single-instance", "deep-link", "store", "updater"}));
  EXPECT_EQ(seen.deep_links, std::vector<std::string>{"vorlix-seller://open?id=1"});
  EXPECT_EQ(seen.data_dir, (home_.path() / ".local" / "share" / "com.vorlix.shelltest").string());
  EXPECT_EQ(seen.identifier, "com.vorlix.shelltest");
  // Compares pointers, so the handle must return the very object given to manage(), not an equal
  // copy.
  EXPECT_EQ(seen.counter, counter);
  EXPECT_TRUE(seen.unmanaged_is_null);
  EXPECT_TRUE(seen.no_windows);
  EXPECT_TRUE(seen.work_on_main);
  // The server removes its socket file when it is destroyed, which must have happened by the time
  // run() returns.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "run" / "app.sock")) << "socket left behind";
}

// A square in one opaque colour with four bytes per pixel: side 16 gives 16 * 16 * 4 = 1024 bytes.
Icon square(std::uint32_t side) {
  Icon icon{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) icon.rgba.insert(icon.rgba.end(), {200, 30, 30, 255});
  return icon;
}

TEST_F(AppTest, TrayBuildsWithoutATrayHostAndDeliversEvents) {
  struct Seen {
    Status built, bad_icon;
    std::vector<std::string> menu_ids;
    std::optional<TrayIconEvent::Kind> icon_event;
  } seen;
  // "sync" is configured as disabled, so building the menu covers an insensitive entry too.
  TrayConfig config{"vorlix-test",
                    "Shell Test",
                    square(16),
                    {{"show", "Show window"}, {"sync", "Sync now", false}, {"quit", "Quit"}}};

  Builder builder;
  builder.setup([&](App& app) -> Status {
    auto on_menu = [&](App&, const std::string& id) { seen.menu_ids.push_back(id); };
    auto on_icon = [&](App&, const TrayIconEvent& event) { seen.icon_event = event.kind; };
    // A 4 by 4 icon needs 64 bytes and gets 3, so building this tray must fail with an error that
    // mentions the icon.
    seen.bad_icon = app.build_tray({"bad", "Bad", Icon{4, 4, {1, 2, 3}}, {}}, on_menu, on_icon);
    seen.built = app.build_tray(config, on_menu, on_icon);
    // Both events are raised through the app, since without a tray host nobody can click. They
    // come after the successful build, whose handlers record them.
    app.tray_menu_event("quit");
    app.tray_icon_event({TrayIconEvent::Kind::double_click});
    // Called before the loop starts; the run must still end, with status 0.
    app.exit(0);
    net_.arm(app);
    return {};
  });
  EXPECT_EQ(builder.run(context_with({}), {"app"}), 0);

  ASSERT_FALSE(seen.bad_icon.has_value());
  EXPECT_THAT(seen.bad_icon.error().message, HasSubstr("icon"));
  EXPECT_TRUE(seen.built.has_value()) << seen.built.error().message;
  // Exactly one entry: the event arrived once, and the failed tray added nothing.
  EXPECT_EQ(seen.menu_ids, std::vector<std::string>{"quit"});
  EXPECT_EQ(seen.icon_event, TrayIconEvent::Kind::double_click);
}

}  // namespace
}  // namespace vorlix::shell
