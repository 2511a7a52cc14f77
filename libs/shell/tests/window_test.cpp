// Windows under a private X server without a window manager: the server applies
// every move and resize itself, so what is asked for is what is reported.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>

#include "harness.h"
#include "vorlix/shell/app.h"

namespace vorlix::shell {
namespace {

using testing::context_with;
using testing::DisplayTest;
using testing::poll_until;
using testing::serve;

using WindowTest = DisplayTest;

AssetHandler one_page() { return serve({{"/index.html", AssetResponse{.body = "<!doctype html><p>main</p>"}}}); }

// The tests find this window in two ways: by the label "main" through the app and by the title
// "Main" among the GTK toplevels, so both strings are relied on below.
WindowConfig main_window(bool visible) {
  return WindowConfig{
      .label = "main", .page = "index.html", .title = "Main", .width = 800, .height = 600, .visible = visible};
}

// Turns a failed query into nullopt, so the failure surfaces in the expectations after the run
// instead of a missing value being read inside a callback.
template <class T>
std::optional<T> value_of(const Result<T>& result) {
  return result ? std::optional<T>(*result) : std::nullopt;
}

// Callbacks only record into `seen` while the main loop runs; the comparisons wait until run() has
// returned. `seen` belongs to the test body and so outlives each callback that refers to it.
TEST_F(WindowTest, StartsHiddenThenShowsMovesAndResizes) {
  struct Seen {
    bool found = false;
    std::optional<bool> visible_at_setup, visible_after_show, visible_after_hide;
    // Two levels: the outer optional is empty when the query failed or was never made, the inner
    // one when the query worked but reported no monitor.
    std::optional<std::optional<Monitor>> current, primary;
    std::optional<PhysicalSize> size_at_setup, resized, clamped, outer;
    std::optional<PhysicalPosition> moved;
    std::string url;
    std::vector<WindowEventKind> events;
  } seen;

  Builder builder;
  builder.setup([&](App& app) -> Status {
    net_.arm(app);
    auto window = app.get_window("main");
    seen.found = window != nullptr;
    if (!window) return fail("no main window");
    window->on_event([&](const WindowEvent& e) { seen.events.push_back(e.kind); });
    seen.visible_at_setup = value_of(window->is_visible());
    seen.current = value_of(window->current_monitor());
    seen.primary = value_of(window->primary_monitor());
    seen.size_at_setup = value_of(window->inner_size());
    seen.url = window->url();
    if (auto shown = window->show(); !shown) return shown;
    seen.visible_after_show = value_of(window->is_visible());

    (void)window->set_inner_size({1000, 700});
    (void)window->set_outer_position({120, 80});
    // Size and position must both match in the same round before anything is recorded. `window` is
    // a local of the setup callback, so it is captured by value.
    poll_until([&app, &seen, window] {
      if (window->inner_size() != PhysicalSize{1000, 700}) return false;
      if (window->outer_position() != PhysicalPosition{120, 80}) return false;
      seen.resized = *window->inner_size();
      seen.moved = *window->outer_position();
      seen.outer = value_of(window->outer_size());
      // A minimum above the requested size wins.
      (void)window->set_min_inner_size({900, 650});
      (void)window->set_inner_size({500, 400});
      // Begun only after 1000x700 was seen, so the earlier resize cannot be mistaken for this one.
      // 500x400 lies below the 900x650 minimum in both directions, so the window settles at
      // 900x650.
      poll_until([&app, &seen, window] {
        if (window->inner_size() != PhysicalSize{900, 650}) return false;
        seen.clamped = *window->inner_size();
        (void)window->hide();
        seen.visible_after_hide = value_of(window->is_visible());
        // The 0 given here is what run() returns to the assertion below.
        app.exit(0);
        return true;
      });
      return true;
    });
    return {};
  });
  ASSERT_EQ(builder.run(context_with({main_window(false)}, one_page()), {"app"}), 0);

  ASSERT_TRUE(seen.found);
  // An optional holding false equals false, but nullopt does not, so a failed visibility query
  // cannot pass as a hidden window.
  EXPECT_EQ(seen.visible_at_setup, false);
  EXPECT_EQ(seen.visible_after_show, true);
  EXPECT_EQ(seen.visible_after_hide, false);
  EXPECT_EQ(seen.url, "vorlix://localhost/index.html");
  EXPECT_EQ(seen.size_at_setup, (PhysicalSize{800, 600})) << "default size from the config";

  // Xvfb publishes no work area and marks no monitor primary: both fall back to the screen.
  for (const auto& [name, monitor] : {std::pair{"current", seen.current}, std::pair{"primary", seen.primary}}) {
    ASSERT_TRUE(monitor.has_value()) << name;
    ASSERT_TRUE(monitor->has_value()) << name;
    EXPECT_EQ((*monitor)->work_origin, (PhysicalPosition{0, 0})) << name;
    EXPECT_EQ((*monitor)->work_size, (PhysicalSize{1920, 1080})) << name;
    EXPECT_EQ((*monitor)->scale_factor, 1.0) << name;
  }

  EXPECT_EQ(seen.resized, (PhysicalSize{1000, 700}));
  EXPECT_EQ(seen.moved, (PhysicalPosition{120, 80}));
  EXPECT_EQ(seen.outer, (PhysicalSize{1000, 700})) << "no frame without a window manager";
  EXPECT_EQ(seen.clamped, (PhysicalSize{900, 650}));
  // Only presence is checked, not count or order, because the steps above move and resize the
  // window more than once.
  for (auto kind : {WindowEventKind::moved, WindowEventKind::resized}) {
    EXPECT_NE(std::ranges::find(seen.events, kind), seen.events.end()) << static_cast<int>(kind);
  }
}

// The toplevel GTK window with this title (WebKit may own other toplevels).
GtkWindow* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
    // A toplevel without a title gives NULL, which must not reach the string_view constructor.
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t != nullptr && std::string_view(t) == title) found = GTK_WINDOW(it->data);
  }
  // Frees the list only; the windows in it belong to GTK, and the returned pointer is borrowed.
  g_list_free(all);
  return found;
}

// The first close raises the count to 1 and is refused, so the poll still finds the window and
// closes it again. The second raises it to 2 and goes through, which destroys the only window and
// lets run() return 0.
TEST_F(WindowTest, CloseRequestCanBePreventedAndTheLastCloseEndsTheRun) {
  int close_requests = 0;
  std::vector<WindowEventKind> window_events;
  bool kept_after_first_close = false;

  Builder builder;
  builder
      .on_window_event([&](App&, Window& window, const WindowEvent& event) {
        // Filtering comes first so that `prevent_close` is written only for a close request and
        // other events do not disturb the count.
        if (event.kind != WindowEventKind::close_requested || window.label() != "main") return;
        // The first request is refused, as the product does when it hides to the tray.
        if (++close_requests == 1) *event.prevent_close = true;
      })
      .setup([&](App& app) -> Status {
        net_.arm(app);
        app.get_window("main")->on_event([&](const WindowEvent& e) { window_events.push_back(e.kind); });
        GtkWindow* gtk = toplevel_titled("Main");
        if (gtk == nullptr) return fail("no GTK window titled Main");
        gtk_window_close(gtk);
        poll_until([&app, &kept_after_first_close, &close_requests] {
          // Waits for the handler to have counted the first request; looking up the window earlier
          // would prove nothing about the refusal.
          if (close_requests < 1) return false;
          kept_after_first_close = app.get_window("main") != nullptr;
          gtk_window_close(toplevel_titled("Main"));
          return true;  // no exit(): the run must end because its last window went
        });
        return {};
      });
  EXPECT_EQ(builder.run(context_with({main_window(true)}, one_page()), {"app"}), 0);

  EXPECT_EQ(close_requests, 2);
  EXPECT_TRUE(kept_after_first_close);
  EXPECT_NE(std::ranges::find(window_events, WindowEventKind::destroyed), window_events.end());
}

}  // namespace
}  // namespace vorlix::shell
