// The window and webview plugins against windows held in memory: how each command
// reads its arguments, which window it acts on, and what it answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins_desk.h"

namespace vorlix::shell {
namespace {

using json::Json;
using plugin_testing::Answer;
using plugin_testing::call;
using plugin_testing::Desk;
using plugin_testing::MemoryWindow;
using plugin_testing::rejected;
using plugin_testing::resolved;

// Runs window and webview commands from tables, with the window `main` of an in-memory `Desk` as
// the caller, and checks both the answer and the changes the windows recorded. The first table
// varies the arguments against a Desk in its starting state. The second varies the state of `main`
// before a command without arguments, and the third covers the web views, which are addressed by
// their window's label. A new Desk per row keeps recorded changes and altered state from reaching
// the next row.
struct WindowCase {
  // These are views of string literals, which live as long as the program. A row built from a
  // temporary string would leave them dangling.
  std::string_view name, command, payload;
  Answer answer;
  // What the command did to each window, as recorded text in order. An empty list states that the
  // window was left alone, which is also how the rows for rejected calls show that nothing
  // happened.
  std::vector<std::string> main_changes, side_changes;
};

// Has to stay above `kWindowCases`, which copies it while the file's globals are initialized in
// order of definition. The work area is 40 pixels shorter than the screen, which makes centering
// by the one or the other give different results: an 800x600 window goes to (1920 - 800) / 2 = 560
// and (1040 - 600) / 2 = 220, while the full height would give 240.
const Json kLeftMonitor = Json::parse(R"({"name":"left","size":{"width":1920,"height":1080},"position":{"x":0,"y":0},
    "workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scaleFactor":1.0})");
// Begins at x 1920, where the left monitor ends, so the point 2000,500 belongs to this one and x
// -5 lies on neither.
const Json kRightMonitor = Json::parse(R"({"name":"right","size":{"width":1920,"height":1080},
    "position":{"x":1920,"y":0},"workArea":{"position":{"x":1920,"y":0},"size":{"width":1920,"height":1040}},
    "scaleFactor":1.0})");

// `side` has a scale factor of 2, so a logical 400x300 becomes 800x600 and the position -10,20
// becomes -20,40. A logical width of 400.4 gives 800.8 and is rounded to 801, not cut to 800.
// Physical values pass unscaled. Positions may be negative, sizes may not. Without a label the
// command acts on the caller, `main`, and a label without a window is refused. `get_all_windows`
// does not look its label up, so `ghost` does no harm there.
const WindowCase kWindowCases[] = {
    {"a label names the window", "show", R"({"label":"side"})", resolved(nullptr), {}, {"show"}},
    {"without a label, the calling window", "hide", "{}", resolved(nullptr), {"hide"}, {}},
    {"a label naming no window", "show", R"({"label":"ghost"})", rejected("window not found"), {}, {}},
    {"a label that is not text",
     "show",
     R"({"label":7})",
     rejected("show: argument `label` must be a string, not integer `7`"),
     {},
     {}},
    {"logical size scales by the window's factor",
     "set_size",
     R"({"label":"side","value":{"Logical":{"width":400,"height":300}}})",
     resolved(nullptr),
     {},
     {"set_inner_size 800x600"}},
    {"physical size as given",
     "set_size",
     R"({"label":"side","value":{"Physical":{"width":640,"height":480}}})",
     resolved(nullptr),
     {},
     {"set_inner_size 640x480"}},
    {"size in the tagged form",
     "set_size",
     R"({"label":"side","value":{"type":"Logical","width":400.4,"height":300}})",
     resolved(nullptr),
     {},
     {"set_inner_size 801x600"}},
    {"size of another kind",
     "set_size",
     R"({"value":{"Inches":{"width":4,"height":3}}})",
     rejected(R"(set_size: argument `value` must be a Logical or Physical {width, height}, not map)"),
     {},
     {}},
    {"negative size",
     "set_size",
     R"({"value":{"Physical":{"width":-4,"height":3}}})",
     rejected(R"(set_size: argument `value` must be a Logical or Physical {width, height}, not map)"),
     {},
     {}},
    {"size without value", "set_size", R"({"label":"main"})", rejected("set_size: missing argument `value`"), {}, {}},
    {"logical position may be negative",
     "set_position",
     R"({"label":"side","value":{"Logical":{"x":-10,"y":20}}})",
     resolved(nullptr),
     {},
     {"set_outer_position -20,40"}},
    {"always on top",
     "set_always_on_top",
     R"({"label":"main","value":true})",
     resolved(nullptr),
     {"set_always_on_top on"},
     {}},
    {"always on top needs a boolean",
     "set_always_on_top",
     R"({"value":"yes"})",
     rejected("set_always_on_top: argument `value` must be true or false, not string \"yes\""),
     {},
     {}},
    {"decorations off", "set_decorations", R"({"value":false})", resolved(nullptr), {"set_decorations off"}, {}},
    {"title", "set_title", R"({"value":"Orders"})", resolved(nullptr), {"set_title Orders"}, {}},
    {"close is a request", "close", "{}", resolved(nullptr), {"close"}, {}},
    {"minimize", "minimize", "{}", resolved(nullptr), {"minimize"}, {}},
    {"unminimize", "unminimize", "{}", resolved(nullptr), {"unminimize"}, {}},
    {"focus", "set_focus", "{}", resolved(nullptr), {"set_focus"}, {}},
    {"dragging", "start_dragging", "{}", resolved(nullptr), {"start_dragging"}, {}},
    {"center in the work area", "center", "{}", resolved(nullptr), {"set_outer_position 560,220"}, {}},
    {"title bar toggle maximizes a resizable window",
     "internal_toggle_maximize",
     "{}",
     resolved(nullptr),
     {"maximize"},
     {}},
    {"sizes are physical",
     "inner_size",
     R"({"label":"side"})",
     resolved(Json{{"width", 800}, {"height", 600}}),
     {},
     {}},
    {"outer size", "outer_size", "{}", resolved(Json{{"width", 800}, {"height", 600}}), {}, {}},
    {"outer position", "outer_position", "{}", resolved(Json{{"x", 10}, {"y", 20}}), {}, {}},
    {"inner position", "inner_position", "{}", resolved(Json{{"x", 10}, {"y", 50}}), {}, {}},
    {"cursor position", "cursor_position", "{}", resolved(Json{{"x", 5}, {"y", 6}}), {}, {}},
    {"scale factor", "scale_factor", R"({"label":"side"})", resolved(2.0), {}, {}},
    {"title text", "title", "{}", resolved("Main"), {}, {}},
    {"theme", "theme", "{}", resolved("light"), {}, {}},
    {"flags answer booleans", "is_always_on_top", "{}", resolved(false), {}, {}},
    {"maximizable follows resizable", "is_maximizable", "{}", resolved(true), {}, {}},
    {"minimizable", "is_minimizable", "{}", resolved(true), {}, {}},
    {"current monitor", "current_monitor", "{}", resolved(kLeftMonitor), {}, {}},
    {"every monitor", "available_monitors", "{}", resolved(Json::array({kLeftMonitor, kRightMonitor})), {}, {}},
    {"the monitor under a point", "monitor_from_point", R"({"x":2000,"y":500})", resolved(kRightMonitor), {}, {}},
    {"a point on no monitor", "monitor_from_point", R"({"x":-5,"y":500})", resolved(nullptr), {}, {}},
    {"a point needs its y",
     "monitor_from_point",
     R"({"x":5})",
     rejected("monitor_from_point: missing argument `y`"),
     {},
     {}},
    {"every window's label",
     "get_all_windows",
     R"({"label":"ghost"})",
     resolved(Json::array({"main", "side"})),
     {},
     {}},
};

TEST(WindowPlugin, ActsOnTheNamedWindowAndAnswers) {
  for (const auto& c : kWindowCases) {
    // The windows collect their changes for as long as they live, so rows sharing a Desk would see
    // each other's.
    Desk desk;
    auto payload = Json::parse(c.payload);
    // `desk.main` is passed as the calling window, which is why rows without a label expect their
    // changes in `main_changes`.
    EXPECT_EQ(call(desk.app, "plugin:window|" + std::string(c.command), payload, desk.main), c.answer) << c.name;
    EXPECT_EQ(desk.main->changes, c.main_changes) << c.name;
    // Comparing both windows catches a command that acts on the wrong one even when its answer is
    // right.
    EXPECT_EQ(desk.side->changes, c.side_changes) << c.name;
  }
}

TEST(WindowPlugin, AnswersFromTheWindowsState) {
  struct Case {
    std::string_view name, command;
    // Alters the window before the command runs. It sets fields directly, so it adds nothing to
    // the recorded changes, as the rows with an empty list show.
    std::function<void(MemoryWindow&)> set_up;
    Answer answer;
    std::vector<std::string> changes;
  };
  // Both toggles restore a maximized window, but they differ for a window of fixed size: the title
  // bar's `internal_toggle_maximize` still resolves and does nothing, while `toggle_maximize`
  // maximizes it. Without a monitor, `current_monitor` answers null, whereas `center` has no area
  // to compute with and is rejected before it moves anything.
  const Case cases[] = {
      {"a maximized window is restored",
       "toggle_maximize",
       [](MemoryWindow& w) { w.maximized = true; },
       resolved(nullptr),
       {"unmaximize"}},
      {"the title bar toggle restores too",
       "internal_toggle_maximize",
       [](MemoryWindow& w) { w.maximized = true; },
       resolved(nullptr),
       {"unmaximize"}},
      {"a window of fixed size stays",
       "internal_toggle_maximize",
       [](MemoryWindow& w) { w.resizable = false; },
       resolved(nullptr),
       {}},
      {"but toggles when asked outright",
       "toggle_maximize",
       [](MemoryWindow& w) { w.resizable = false; },
       resolved(nullptr),
       {"maximize"}},
      {"fixed size is not maximizable",
       "is_maximizable",
       [](MemoryWindow& w) { w.resizable = false; },
       resolved(false),
       {}},
      {"on top", "is_always_on_top", [](MemoryWindow& w) { w.on_top = true; }, resolved(true), {}},
      {"undecorated", "is_decorated", [](MemoryWindow& w) { w.decorated = false; }, resolved(false), {}},
      {"minimized", "is_minimized", [](MemoryWindow& w) { w.minimized = true; }, resolved(true), {}},
      {"dark", "theme", [](MemoryWindow& w) { w.window_theme = Theme::dark; }, resolved("dark"), {}},
      {"no monitor", "current_monitor", [](MemoryWindow& w) { w.monitors.clear(); }, resolved(nullptr), {}},
      {"no monitor to center on",
       "center",
       [](MemoryWindow& w) { w.monitors.clear(); },
       rejected("center: no monitor to center the window on"),
       {}},
  };
  for (const auto& c : cases) {
    Desk desk;
    // Only `main` is prepared, and the command is sent without arguments, so it falls to that same
    // window as the caller.
    c.set_up(*desk.main);
    EXPECT_EQ(call(desk.app, "plugin:window|" + std::string(c.command), Json::object(), desk.main), c.answer) << c.name;
    EXPECT_EQ(desk.main->changes, c.changes) << c.name;
  }
}

TEST(WebviewPlugin, EachWindowHoldsOneViewFillingIt) {
  struct Case {
    std::string_view name, command, payload;
    Answer answer;
    // The rows that name a window name `side` or one that does not exist, while the caller is
    // `main`. A change recorded here thus comes from the label and not from the caller.
    std::vector<std::string> side_changes;
  };
  // The view has its window's label and fills its content, so its position is 0,0 and its size is
  // the 800x600 that `inner_size` answers for `side`. The inspector row expects the toggle to
  // reach the window as `open_devtools`. A missing view gives the window error, since the lookup
  // is by window.
  const Case cases[] = {
      {"every view with its window",
       "get_all_webviews",
       "{}",
       resolved(Json::parse(R"([{"label":"main","windowLabel":"main"},{"label":"side","windowLabel":"side"}])")),
       {}},
      {"inspector", "internal_toggle_devtools", R"({"label":"side"})", resolved(nullptr), {"open_devtools"}},
      {"the view sits at the window's corner",
       "webview_position",
       R"({"label":"side"})",
       resolved(Json{{"x", 0}, {"y", 0}}),
       {}},
      {"the view's size is the window's content",
       "webview_size",
       R"({"label":"side"})",
       resolved(Json{{"width", 800}, {"height", 600}}),
       {}},
      {"a view that is not there", "webview_size", R"({"label":"ghost"})", rejected("window not found"), {}},
  };
  for (const auto& c : cases) {
    Desk desk;
    // The caller stays `main` throughout, so a command that ignored its label would leave the list
    // of `side` without the expected change.
    EXPECT_EQ(call(desk.app, "plugin:webview|" + std::string(c.command), Json::parse(c.payload), desk.main), c.answer)
        << c.name;
    EXPECT_EQ(desk.side->changes, c.side_changes) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::shell
