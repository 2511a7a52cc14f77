/*
 * Pins the fitting down to exact pixels: the tests run a FakeWindow through a call and compare its
 * logged changes or calls, in order, with a table. A missing entry matters as much as a present
 * one, such as no set_inner_size when the size already fits. Failures are injected by call name.
 * The key comparison is tested on plain values, without a window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_window.h"
#include "vorlix/window_fit/window_fit.h"

namespace vorlix::window_fit {
namespace {

using testing::FakeWindow;
using testing::kLaptop;
using testing::monitor;
using Log = std::vector<std::string>;

// kLaptop with its pixels and scale doubled, so the logical layout is the same.
const shell::Monitor kLaptopHiDpi = monitor(0, 50, 2880, 1750, 2);
// Has no room for the 900x560 minimum, which forces the minimum down.
const shell::Monitor kSmall = monitor(0, 0, 800, 600, 1);
// Ends where x = 0 begins, so x positions on it are negative.
const shell::Monitor kLeftOfPrimary = monitor(-1440, 0, 1440, 900, 1);
const shell::Monitor k4k = monitor(0, 0, 3840, 2160, 2);

// `outer` less `inner` is what the fit takes for decorations: {1280, 800} with {1280, 828} means
// 28 pixels of height.
FakeWindow window_on(std::optional<shell::Monitor> current, std::optional<shell::Monitor> primary,
                     shell::PhysicalSize inner, shell::PhysicalSize outer) {
  FakeWindow w;
  w.current = std::move(current);
  w.primary = std::move(primary);
  w.inner = inner;
  w.outer = outer;
  return w;
}

TEST(FitWindow, FitsToTheCurrentElsePrimaryMonitor) {
  struct Case {
    const char* name;
    FakeWindow window;
    Log changes;
  };
  // On kLaptop 9/10 of 875 is cut to 787, less 28 of decorations is 759, and y is 25 + (875 - 787)
  // / 2 = 69. At scale 2 the height is 1519, not twice 759, as 9/10 of 1750 is exactly 1575 and
  // nothing is cut off. On kSmall 540 - 28 = 512 becomes the minimum as well.
  const Case cases[] = {
      {"shrinks the height below the panel",
       window_on(kLaptop, kLaptop, {1280, 800}, {1280, 828}),
       {"set_min_inner_size 900x560", "set_inner_size 1280x759", "set_outer_position 80,69"}},
      {"physical pixels at scale 2",
       window_on(kLaptopHiDpi, kLaptopHiDpi, {2560, 1600}, {2560, 1656}),
       {"set_min_inner_size 1800x1120", "set_inner_size 2560x1519", "set_outer_position 160,137"}},
      {"small screen shrinks both axes and the minimum",
       window_on(kSmall, kSmall, {1280, 800}, {1280, 828}),
       {"set_min_inner_size 720x512", "set_inner_size 720x512", "set_outer_position 40,30"}},
      {"a window that fits keeps its size",
       window_on(kLaptop, kLaptop, {1000, 700}, {1000, 728}),
       {"set_min_inner_size 900x560", "set_outer_position 220,98"}},
      {"current monitor wins over the primary",
       window_on(kSmall, kLaptop, {1280, 800}, {1280, 828}),
       {"set_min_inner_size 720x512", "set_inner_size 720x512", "set_outer_position 40,30"}},
      {"primary monitor when the current one is unknown",
       window_on(std::nullopt, kLaptop, {1280, 800}, {1280, 828}),
       {"set_min_inner_size 900x560", "set_inner_size 1280x759", "set_outer_position 80,69"}},
      {"negative work-area origin",
       window_on(kLeftOfPrimary, kLaptop, {1280, 800}, {1280, 828}),
       {"set_min_inner_size 900x560", "set_inner_size 1280x782", "set_outer_position -1360,45"}},
      {"no monitor at all leaves the window alone",
       window_on(std::nullopt, std::nullopt, {1280, 800}, {1280, 828}), {}},
  };
  for (const auto& c : cases) {
    // The table is const and fit_window changes its window, so each case runs on a twin.
    FakeWindow w = c.window.twin();
    ASSERT_TRUE(fit_window(w)) << c.name;
    EXPECT_EQ(w.changes, c.changes) << c.name;
  }
}

TEST(FitWindow, MaximisedOrFullscreenWindowIsUntouched) {
  struct Case {
    const char* name;
    bool maximized, fullscreen;
  };
  const Case cases[] = {
      {"maximised", true, false},
      {"fullscreen", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    // On kSmall this window would shrink if it were not left alone, so an empty log proves the
    // early exit.
    FakeWindow w = window_on(kSmall, kSmall, {1280, 800}, {1280, 828});
    w.maximized = c.maximized;
    w.fullscreen = c.fullscreen;
    EXPECT_TRUE(fit_window(w)) << c.name;
    // Asking for a size does not override the user's choice, here or through resize_to_fit.
    EXPECT_TRUE(fit_window(w, LogicalSize{1600, 1000})) << c.name;
    EXPECT_TRUE(resize_to_fit(w, 1600, 1000)) << c.name;
    EXPECT_EQ(w.changes, Log{}) << c.name;
  }
}

TEST(FitWindow, FirstFailingCallEndsTheFit) {
  struct Case {
    const char* failing;
    Log changes_before;
  };
  // Rows follow the order of the calls inside fit_window. Each lists the changes made before the
  // refusal, which are not rolled back.
  const Case cases[] = {
      {"is_maximized", {}},
      {"is_fullscreen", {}},
      {"current_monitor", {}},
      {"primary_monitor", {}},  // even though the current monitor is known
      {"inner_size", {}},
      {"outer_size", {}},
      {"set_min_inner_size", {}},
      {"set_inner_size", {"set_min_inner_size 900x560"}},
      {"set_outer_position", {"set_min_inner_size 900x560", "set_inner_size 1280x759"}},
  };
  for (const auto& c : cases) {
    // Too tall for kLaptop, so that set_inner_size is reached; with a size that fits, the call and
    // its failure would be skipped.
    FakeWindow w = window_on(kLaptop, kLaptop, {1280, 800}, {1280, 828});
    w.failures[c.failing] = std::string(c.failing) + " refused";
    auto st = fit_window(w);
    ASSERT_FALSE(st) << c.failing;
    EXPECT_EQ(st.error().message, std::string(c.failing) + " refused");
    EXPECT_EQ(w.changes, c.changes_before) << c.failing;
    // The fake logs a call before refusing it, so the refused one has to be last.
    EXPECT_EQ(w.calls.back(), c.failing) << "called on after the failure";
  }
}

TEST(ResizeToFit, RejectsSizesThatAreNotPositiveAndFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double width, height;
  };
  // The geometry alone would accept these: -0.5 rounds to 0 pixels and 0 is raised to 1, so the
  // refusal has to come from the check on the logical values.
  const Case cases[] = {
      {"zero width", 0, 800},       {"zero height", 1280, 0},         {"negative width", -1, 800},
      {"negative height", 1280, -0.5}, {"infinite width", inf, 800},  {"infinite height", 1280, inf},
      {"minus infinity", -inf, 800}, {"NaN width", nan, 800},          {"NaN height", 1280, nan},
  };
  for (const auto& c : cases) {
    FakeWindow w = window_on(kLaptop, kLaptop, {1280, 800}, {1280, 828});
    auto st = resize_to_fit(w, c.width, c.height);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, "Window dimensions must be positive and finite") << c.name;
    // `calls` rather than `changes`: not even a query may run before the sizes are checked.
    EXPECT_EQ(w.calls, Log{}) << c.name;
  }
}

TEST(ResizeToFit, AsksForTheLogicalSizeInPhysicalPixels) {
  struct Case {
    const char* name;
    FakeWindow window;
    double width, height;
    Log changes;
  };
  // 640.25 * 2 = 1280.5 gives 1281, which is also the minimum, being below 1800, and x = (3840 -
  // 1281) / 2 is cut to 1279. With no decorations, y = 25 + (875 - 100) / 2 = 412. At 1e12 the
  // inner and outer heights both saturate at 2^32-1, so their difference is 0 and the height is
  // the full 787.
  const Case cases[] = {
      {"scale 2 with room doubles the size and centres it",
       window_on(k4k, k4k, {2000, 1200}, {2000, 1256}), 1280, 800,
       {"set_min_inner_size 1800x1120", "set_inner_size 2560x1600", "set_outer_position 640,252"}},
      {"half pixels round up", window_on(k4k, k4k, {2000, 1200}, {2000, 1256}), 640.25, 400.25,
       {"set_min_inner_size 1281x801", "set_inner_size 1281x801", "set_outer_position 1279,651"}},
      {"grows a window that has room", window_on(kLaptop, kLaptop, {1000, 700}, {1000, 728}), 1200, 750,
       {"set_min_inner_size 900x560", "set_inner_size 1200x750", "set_outer_position 120,73"}},
      {"too large a request is capped", window_on(kLaptop, kLaptop, {1000, 700}, {1000, 728}), 1600, 1000,
       {"set_min_inner_size 900x560", "set_inner_size 1296x759", "set_outer_position 72,69"}},
      {"outer smaller than inner counts as no decorations",
       window_on(kLaptop, kLaptop, {1280, 800}, {1000, 700}), 100, 100,
       {"set_min_inner_size 100x100", "set_inner_size 100x100", "set_outer_position 670,412"}},
      {"an enormous request saturates instead of wrapping",
       window_on(kLaptop, kLaptop, {1280, 800}, {1280, 828}), 1e12, 1e12,
       {"set_min_inner_size 900x560", "set_inner_size 1296x787", "set_outer_position 72,69"}},
      {"the current size is not set again", window_on(kLaptop, kLaptop, {1000, 700}, {1000, 728}), 1000, 700,
       {"set_min_inner_size 900x560", "set_outer_position 220,98"}},
  };
  for (const auto& c : cases) {
    FakeWindow w = c.window.twin();
    ASSERT_TRUE(resize_to_fit(w, c.width, c.height)) << c.name;
    EXPECT_EQ(w.changes, c.changes) << c.name;
  }
}

TEST(MonitorKey, IsTheCurrentElsePrimaryWorkAreaAndScale) {
  const std::string refused = "refused";
  struct Case {
    const char* name;
    std::optional<shell::Monitor> current, primary;
    // Makes the query fail even where the row sets a monitor.
    bool current_fails, primary_fails;
    std::optional<MonitorKey> key;
  };
  // A failed query and an empty answer lead to the same fallback. The fourth row holds because the
  // primary monitor is not asked once the current one is known, unlike in fit_window.
  const Case cases[] = {
      {"current monitor", kSmall, kLaptop, false, false, MonitorKey{0, 0, 800, 600, 1}},
      {"primary when current is none", std::nullopt, kLaptopHiDpi, false, false, MonitorKey{0, 50, 2880, 1750, 2}},
      {"primary when current fails", kSmall, kLaptop, true, false, MonitorKey{0, 25, 1440, 875, 1}},
      {"current even when primary would fail", kSmall, kLaptop, false, true, MonitorKey{0, 0, 800, 600, 1}},
      {"nothing when both are none", std::nullopt, std::nullopt, false, false, std::nullopt},
      {"nothing when both fail", kSmall, kLaptop, true, true, std::nullopt},
      {"nothing when current is none and primary fails", std::nullopt, kLaptop, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeWindow w = window_on(c.current, c.primary, {1280, 800}, {1280, 828});
    if (c.current_fails) w.failures["current_monitor"] = refused;
    if (c.primary_fails) w.failures["primary_monitor"] = refused;
    EXPECT_EQ(monitor_key(w), c.key) << c.name;
  }
}

TEST(MonitorKey, ScalesCompareByBitPattern) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    MonitorKey a, b;
    bool equal;
  };
  // In plain floating-point comparison NaN differs from itself and 0.0 equals -0.0; by bit pattern
  // both are the other way round. The rows after those change one field at a time, so leaving a
  // field out of the operator fails a row.
  const Case cases[] = {
      {"same", {0, 25, 1440, 875, 1.5}, {0, 25, 1440, 875, 1.5}, true},
      {"NaN equals the same NaN", {0, 0, 800, 600, nan}, {0, 0, 800, 600, nan}, true},
      {"zero and negative zero differ", {0, 0, 800, 600, 0.0}, {0, 0, 800, 600, -0.0}, false},
      {"scale differs", {0, 0, 800, 600, 1}, {0, 0, 800, 600, 2}, false},
      {"x differs", {0, 0, 800, 600, 1}, {1, 0, 800, 600, 1}, false},
      {"y differs", {0, 0, 800, 600, 1}, {0, 1, 800, 600, 1}, false},
      {"width differs", {0, 0, 800, 600, 1}, {0, 0, 801, 600, 1}, false},
      {"height differs", {0, 0, 800, 600, 1}, {0, 0, 800, 601, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

}  // namespace
}  // namespace vorlix::window_fit
