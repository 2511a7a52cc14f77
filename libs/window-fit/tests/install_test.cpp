/*
 * Drives install, and the listener it leaves behind, against a fake window that logs the changes
 * made to it. The tests start from a laptop window, vary its monitors, flags or injected failures,
 * fire events, and compare the log, the returned status or stderr. Expected refit logs are not
 * written out but come from running fit_window on a twin. Install fills the same log, so tests
 * that look at a refit alone clear it first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_window.h"
#include "vorlix/window_fit/window_fit.h"

namespace vorlix::window_fit {
namespace {

using shell::WindowEventKind;
using testing::FakeWindow;
using testing::kLaptop;
using testing::monitor;
using Log = std::vector<std::string>;

// Begins at x 1440, where the laptop's work area ends, so a move here changes both origin and
// size.
const shell::Monitor kExternal = monitor(1440, 0, 2560, 1440, 1);
const shell::Monitor kLaptopAtTwo = monitor(0, 25, 1440, 875, 2);  // same work area, other scale

std::shared_ptr<FakeWindow> laptop_window() {
  auto w = std::make_shared<FakeWindow>();
  w->current = kLaptop;
  w->primary = kLaptop;
  return w;
}

// What fitting the window as it is now would change.
Log changes_of_a_fit(const FakeWindow& w) {
  // Fitting a twin leaves the window under test untouched. Callers must do this after setting the
  // monitors and before firing the event, because a refit changes the window that the expectation
  // is based on.
  FakeWindow twin = w.twin();
  EXPECT_TRUE(fit_window(twin));
  return twin.changes;
}

TEST(Install, FitsThenListensThenShows) {
  auto w = laptop_window();
  ASSERT_TRUE(install(w));
  EXPECT_EQ(w->changes,
            (Log{"set_min_inner_size 900x560", "set_inner_size 1280x759", "set_outer_position 80,69", "show"}));
  EXPECT_FALSE(w->listeners.empty());
}

TEST(Install, FailuresAreReturned) {
  struct Case {
    const char* failing;
    bool listens, shown;
  };
  // The rows pin the order of steps: a failed fit leaves neither a listener nor a visible window,
  // whereas a failed show happens once the listener is registered.
  const Case cases[] = {
      {"current_monitor", false, false},
      {"set_outer_position", false, false},
      {"show", true, false},
  };
  for (const auto& c : cases) {
    auto w = laptop_window();
    w->failures[c.failing] = "no display";
    auto st = install(w);
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().message, "no display") << c.failing;
    EXPECT_EQ(!w->listeners.empty(), c.listens) << c.failing;
    EXPECT_EQ(w->shown, c.shown) << c.failing;
  }
}

TEST(Install, MaximisedOrFullscreenWindowIsShownButNeverFitted) {
  for (bool maximized : {true, false}) {
    auto w = laptop_window();
    w->maximized = maximized;
    w->fullscreen = !maximized;
    ASSERT_TRUE(install(w));
    w->current = kExternal;
    w->fire(WindowEventKind::moved);
    w->fire(WindowEventKind::scale_factor_changed);
    // The log is not cleared after install, so a lone "show" means that neither install nor the
    // two events on another monitor fitted the window.
    EXPECT_EQ(w->changes, Log{"show"}) << (maximized ? "maximised" : "fullscreen");
  }
}

TEST(Refit, FollowsMonitorChangesAndScaleChanges) {
  const std::optional<shell::Monitor> none;
  struct Step {
    std::optional<shell::Monitor> current, primary;
    WindowEventKind event;
    bool refits;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A move refits only if the work area or scale differs from the monitor last recorded, while a
  // scale change refits regardless. In the last case the record becomes empty, so the laptop
  // counts as new although install had already fitted the window there.
  const Case cases[] = {
      {"moving within the same monitor", {{kLaptop, kLaptop, WindowEventKind::moved, false}}},
      {"moving to another work area refits once",
       {{kExternal, kLaptop, WindowEventKind::moved, true}, {kExternal, kLaptop, WindowEventKind::moved, false}}},
      {"same work area at another scale", {{kLaptopAtTwo, kLaptop, WindowEventKind::moved, true}}},
      {"scale change on the same monitor", {{kLaptop, kLaptop, WindowEventKind::scale_factor_changed, true}}},
      {"scale change after a refit for the move",
       {{kExternal, kLaptop, WindowEventKind::moved, true},
        {kExternal, kLaptop, WindowEventKind::scale_factor_changed, true}}},
      {"other events neither refit nor record the monitor",
       {{kExternal, kLaptop, WindowEventKind::resized, false},
        {kExternal, kLaptop, WindowEventKind::focused, false},
        {kExternal, kLaptop, WindowEventKind::unfocused, false},
        {kExternal, kLaptop, WindowEventKind::close_requested, false},
        {kExternal, kLaptop, WindowEventKind::moved, true}}},
      {"primary monitor stands in for an unknown current one",
       {{none, kLaptop, WindowEventKind::moved, false}, {none, kExternal, WindowEventKind::moved, true}}},
      {"no monitor is recorded, so the next known one refits",
       {{none, none, WindowEventKind::moved, false}, {kLaptop, kLaptop, WindowEventKind::moved, true}}},
  };
  for (const auto& c : cases) {
    auto w = laptop_window();
    ASSERT_TRUE(install(w)) << c.name;
    // Steps of one case share a window, so the monitor recorded in one step decides whether the
    // next one refits.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      w->current = step.current;
      w->primary = step.primary;
      const Log want = step.refits ? changes_of_a_fit(*w) : Log{};
      w->changes.clear();
      w->fire(step.event);
      EXPECT_EQ(w->changes, want) << c.name << ", step " << i;
    }
  }
}

TEST(Refit, FailureIsPrintedAsOneTaggedLine) {
  struct Case {
    const char* name;
    std::optional<std::string> failing;
    std::string printed;
  };
  // The second row expects the failed primary query to be reported even though the current monitor
  // is known.
  const Case cases[] = {
      {"failed refit", "set_outer_position", "[window-fit] set_outer_position refused\n"},
      {"failed monitor query", "primary_monitor", "[window-fit] primary_monitor refused\n"},
      {"successful refit prints nothing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto w = laptop_window();
    ASSERT_TRUE(install(w)) << c.name;
    // Injected only now so that install itself succeeds and the failure falls in the refit.
    if (c.failing) w->failures[*c.failing] = *c.failing + " refused";
    ::testing::internal::CaptureStderr();
    // A scale change refits even on an unchanged monitor; a move here would not.
    w->fire(WindowEventKind::scale_factor_changed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed) << c.name;
  }
}

TEST(Refit, MoveCausedByTheRefitItselfIsHarmless) {
  auto w = laptop_window();
  w->echo_moves = true;
  ASSERT_TRUE(install(w));
  w->current = kExternal;
  const Log want = changes_of_a_fit(*w);
  w->changes.clear();
  w->fire(WindowEventKind::moved);
  // If a move reported during the refit started another fit, its calls would be logged too and the
  // log would no longer match the single fit of the twin.
  EXPECT_EQ(w->changes, want);
}

}  // namespace
}  // namespace vorlix::window_fit
