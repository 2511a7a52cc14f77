// A page driving its own window, the app and its events through plugin commands,
// under a private X server without a window manager. Such a server applies moves and
// resizes itself but reports no always-on-top or minimized state; those answers come
// from the record of what was asked for.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <string>

#include "harness.h"
#include "plugins_desk.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/plugin.h"

namespace vorlix::shell {
namespace {

using json::Json;
using testing::context_with;
using testing::DisplayTest;
using testing::poll_until;
using testing::serve;

using PluginsWindowTest = DisplayTest;

// Every outcome goes back through "report"; `until` asks again while the server
// catches up with a request, and reports the last answer when it never does.
constexpr char kPage[] = R"html(<!doctype html>
<html><body><script>
const ipc = window.__VORLIX_IPC__;
const report = (name, value) => ipc.invoke('report', { name, value });
const outcome = (promise) => promise.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
const call = (command, args) => outcome(ipc.invoke('plugin:' + command, args));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const until = async (command, args, wanted) => {
  const deadline = Date.now() + 20000;
  for (;;) {
    const got = await call(command, args);
    if ((got.ok && same(got.value, wanted)) || Date.now() > deadline) return got;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
const main = { label: 'main' };
const step = async (name, command, args) => report(name, await call(command, args));
const settle = async (name, command, args, wanted) => report(name, await until(command, args, wanted));

(async () => {
  await step('version', 'app|version');
  await step('name', 'app|name');
  await step('identifier', 'app|identifier');
  await step('shell_version', 'app|shell_version');
  await step('deep_links', 'deep-link|get_current');
  await step('windows', 'window|get_all_windows');
  await step('webviews', 'webview|get_all_webviews');
  await step('ghost', 'window|show', { label: 'ghost' });
  await step('unknown_rid', 'resources|close', { rid: 999999 });

  await step('set_size', 'window|set_size', { label: 'main', value: { Logical: { width: 700, height: 500 } } });
  await settle('inner_size', 'window|inner_size', main, { width: 700, height: 500 });
  await settle('webview_size', 'webview|webview_size', main, { width: 700, height: 500 });
  await step('webview_position', 'webview|webview_position', main);
  await step('set_position', 'window|set_position', { label: 'main', value: { type: 'Physical', x: 100, y: 50 } });
  await settle('outer_position', 'window|outer_position', main, { x: 100, y: 50 });
  await step('inner_position', 'window|inner_position', main);
  await step('center', 'window|center', main);
  await settle('centered', 'window|outer_position', main, { x: 610, y: 290 });

  await step('set_always_on_top', 'window|set_always_on_top', { label: 'main', value: true });
  await settle('always_on_top', 'window|is_always_on_top', main, true);
  await step('set_decorations', 'window|set_decorations', { label: 'main', value: false });
  await settle('decorated', 'window|is_decorated', main, false);
  await step('minimize', 'window|minimize', main);
  await settle('minimized', 'window|is_minimized', main, true);
  await step('unminimize', 'window|unminimize', main);
  await settle('unminimized', 'window|is_minimized', main, false);
  await step('hide', 'window|hide', main);
  await settle('hidden', 'window|is_visible', main, false);
  await step('show', 'window|show', main);
  await settle('shown', 'window|is_visible', main, true);
  await step('set_focus', 'window|set_focus', main);
  await settle('focused', 'window|is_focused', main, true);
  await step('set_title', 'window|set_title', { label: 'main', value: 'Orders' });
  await step('title', 'window|title', main);
  await step('theme', 'window|theme', main);
  await ipc.invoke('prefer_dark', { on: true });
  await step('dark_theme', 'window|theme', main);
  await ipc.invoke('prefer_dark', { on: false });
  await step('scale_factor', 'window|scale_factor', main);
  await step('monitors', 'window|available_monitors', main);
  await step('current_monitor', 'window|current_monitor', main);
  await step('primary_monitor', 'window|primary_monitor', main);
  await step('monitor_at_point', 'window|monitor_from_point', { label: 'main', x: 1919, y: 0 });
  await step('monitor_off_screen', 'window|monitor_from_point', { label: 'main', x: 1920, y: 0 });
  await step('cursor_position', 'window|cursor_position', main);
  await step('start_dragging', 'window|start_dragging', main);

  ipc.listen('greeting', (event) => report('heard_greeting', event.payload));
  ipc.listen('direct', (event) => report('heard_direct', event.payload));
  await step('listen', 'event|listen', { event: 'greeting', target: { kind: 'Any' }, handler: 1 });
  await step('emit', 'event|emit', { event: 'greeting', payload: { from: 'page' } });
  await step('emit_to', 'event|emit_to', { target: { kind: 'WebviewWindow', label: 'main' }, event: 'direct', payload: 2 });

  await step('close', 'window|close', main);
  await report('done', true);
})();
</script></body></html>)html";

// Serves `kPage` to a real window and lets its script call the plugin commands one after the
// other. The script sends each outcome to the `report` command, and the invoke handler stores it
// in `reports` under the step's name. A poll started in setup ends the run when the script is
// done, both events have been heard and the close request has come in. The comparisons wait until
// `run` has returned, so a wrong answer does not cut the page's sequence short. The steps build on
// each other: the size set early decides the centered position, and closing comes last.
TEST_F(PluginsWindowTest, PageDrivesItsWindowAppAndEvents) {
  const PluginRegistry registry = plugin_testing::my_plugins();

  // Filled by the callbacks during the run and read after it. A name used twice in the page would
  // overwrite its earlier report, so step names have to be unique.
  std::map<std::string, Json> reports;
  int close_requests = 0;
  bool alive_after_close = false;

  Builder builder;
  // Of the three arguments given to `run`, just the one with this scheme is expected back from
  // `get_current`; the program path and the flag are not links.
  builder.deep_link({"vorlix-test"})
      .on_window_event([&](App&, Window& window, const WindowEvent& event) {
        // Other window events also pass through here, so anything but a close request for `main`
        // is ignored before counting.
        if (event.kind != WindowEventKind::close_requested || window.label() != "main") return;
        // Preventing the close below keeps the page alive, which it must be to send its last
        // report, `done`, after the `close` step.
        ++close_requests;
        *event.prevent_close = true;  // as compact mode does, hiding instead
      })
      .invoke_handler([&](App& app, Invoke& call) {
        // The registry's own result is passed on, so a plugin command it does not hold counts as
        // unhandled and is not mistaken for one of the test's commands below.
        if (call.command.starts_with("plugin:")) return registry.handle(app, call);
        if (call.command == "report") {
          // A report without a value is stored as null, so the name is still present and the
          // mismatch shows up in the comparison.
          reports[call.payload.value("name", "")] = call.payload.value("value", Json());
          // The script awaits its reports, so without this answer it would stop at its first step.
          call.responder->resolve(nullptr);
          return true;
        }
        if (call.command == "prefer_dark") {
          // This changes the default GTK settings and not just the one window, so the page turns
          // it off again after asking for the dark theme. `g_object_set` takes a variable argument
          // list: the value is passed as a gboolean, and the closing null pointer ends the list.
          g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                       call.payload.value("on", false) ? TRUE : FALSE, nullptr);
          // Answered after the setting is changed, so the page's next `theme` call already finds
          // the new value.
          call.responder->resolve(nullptr);
          return true;
        }
        // False marks the command as not handled here.
        return false;
      })
      .setup([&](App& app) -> Status {
        net_.arm(app, 100);
        // The callback is asked again as long as it returns false; true ends the polling.
        poll_until([&] {
          // The listeners report on their own, without the script waiting for them, so `done` may
          // arrive before these two reports.
          const bool heard = reports.contains("heard_greeting") && reports.contains("heard_direct");
          if (!reports.contains("done") || !heard || close_requests == 0) return false;
          // Has to be read before `exit`, since the window's presence after the run would say
          // nothing about the prevented close.
          alive_after_close = app.get_window("main") != nullptr;
          app.exit(0);
          return true;
        });
        return {};
      });
  // The starting size differs from the 700x500 that the page asks for, so the sizes reported later
  // can only match if the request took effect.
  auto context = context_with({WindowConfig{.label = "main", .title = "Main", .width = 800, .height = 600}},
                              serve({{"/index.html", AssetResponse{.body = kPage}}}));
  // Set by hand so that the `version` answer can be told from the shell's own version.
  context.version = "3.2.1";
  ASSERT_EQ(builder.run(std::move(context), {"/usr/bin/app", "vorlix-test://open?id=1", "--flag"}), 0);

  // `ok` and `refused` build the same `{ok, value}` object that `outcome` makes in the page from a
  // resolved or a rejected promise.
  const auto ok = [](Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; };
  const auto refused = [](std::string text) { return Json{{"ok", false}, {"value", std::move(text)}}; };
  // Xvfb: one output named "screen", no panels (the work area is all of it), no scaling.
  const Json screen = Json::parse(R"({"name":"screen","size":{"width":1920,"height":1080},"position":{"x":0,"y":0},
      "workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1080}},"scaleFactor":1.0})");
  // Centering uses the resized window: (1920 - 700) / 2 = 610 and (1080 - 500) / 2 = 290. The
  // screen covers x 0 to 1919, so the point at 1919 is its last column and 1920 already answers
  // null. With a scale of 1, the logical 700x500 equals the physical size read back. The two
  // `heard_` rows have no `ok` wrapper, because the listeners report the bare event payload.
  const std::pair<const char*, Json> expected[] = {
      {"version", ok("3.2.1")},
      {"name", ok("Shell Test")},
      {"identifier", ok("com.vorlix.shelltest")},
      {"shell_version", ok("0.1.30")},
      {"deep_links", ok(Json::array({"vorlix-test://open?id=1"}))},
      {"windows", ok(Json::array({"main"}))},
      {"webviews", ok(Json::array({Json{{"label", "main"}, {"windowLabel", "main"}}}))},
      {"ghost", refused("window not found")},
      {"unknown_rid", refused("resource id 999999 is invalid")},
      {"set_size", ok(nullptr)},
      {"inner_size", ok(Json{{"width", 700}, {"height", 500}})},
      {"webview_size", ok(Json{{"width", 700}, {"height", 500}})},
      {"webview_position", ok(Json{{"x", 0}, {"y", 0}})},
      {"set_position", ok(nullptr)},
      {"outer_position", ok(Json{{"x", 100}, {"y", 50}})},
      {"inner_position", ok(Json{{"x", 100}, {"y", 50}})},  // no frame without a window manager
      {"center", ok(nullptr)},
      {"centered", ok(Json{{"x", 610}, {"y", 290}})},
      {"set_always_on_top", ok(nullptr)},
      {"always_on_top", ok(true)},
      {"set_decorations", ok(nullptr)},
      {"decorated", ok(false)},
      {"minimize", ok(nullptr)},
      {"minimized", ok(true)},
      {"unminimize", ok(nullptr)},
      {"unminimized", ok(false)},
      {"hide", ok(nullptr)},
      {"hidden", ok(false)},
      {"show", ok(nullptr)},
      {"shown", ok(true)},
      {"set_focus", ok(nullptr)},
      {"focused", ok(true)},
      {"set_title", ok(nullptr)},
      {"title", ok("Orders")},
      {"theme", ok("light")},
      {"dark_theme", ok("dark")},
      {"scale_factor", ok(1.0)},
      {"monitors", ok(Json::array({screen}))},
      {"current_monitor", ok(screen)},
      {"primary_monitor", ok(screen)},
      {"monitor_at_point", ok(screen)},
      {"monitor_off_screen", ok(nullptr)},
      {"start_dragging", ok(nullptr)},  // no button is held
      {"emit", ok(nullptr)},
      {"emit_to", ok(nullptr)},
      {"heard_greeting", Json{{"from", "page"}}},
      {"heard_direct", 2},
      {"close", ok(nullptr)},
  };
  for (const auto& [name, value] : expected) {
    // Tells a step that never reported from one that reported null, which plain indexing of the
    // map would blur.
    ASSERT_TRUE(reports.contains(name)) << name;
    EXPECT_EQ(reports[name], value) << name;
  }
  ASSERT_TRUE(reports.contains("listen"));
  // The id is chosen by the shell, so its type is checked and not its value.
  EXPECT_TRUE(reports["listen"]["value"].is_number_unsigned()) << reports["listen"];
  ASSERT_TRUE(reports.contains("cursor_position"));
  // Where the pointer rests is not set by the test, so whole-number coordinates are all that is
  // asked for. A rejected call has text as its value and fails the object check first.
  const Json& cursor = reports["cursor_position"]["value"];
  EXPECT_TRUE(cursor.is_object() && cursor["x"].is_number_integer() && cursor["y"].is_number_integer()) << cursor;

  // Counted after the run is over, so a second request for `main` raised during shutdown would
  // fail this too.
  EXPECT_EQ(close_requests, 1) << "the close command is one request through the window-event handler";
  // The window outlived the close command because the event handler prevented it.
  EXPECT_TRUE(alive_after_close);
}

}  // namespace
}  // namespace vorlix::shell
