// The menu plugin: the menu tree the page builds (headless), and under a display the
// menu bar it becomes in a window, following later changes, sending the page its
// choices, and popping up.

#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_plugin_calls.h"
#include "harness.h"
#include "plugins/accelerator.h"

namespace vorlix::shell {
namespace {

using json::Json;
using testing::Answer;
using testing::call_now;
using testing::context_with;
using testing::DisplayTest;
using testing::HeadlessApp;
using testing::poll_until;
using testing::rejected;
using testing::resolved;
using testing::serve;

// The text is split into modifiers and a final key, and each case checks either the parsed pair or
// the exact message.
TEST(MenuAccelerator, ParsesThePagesShortcuts) {
  using plugins::menus::Accelerator;
  struct Case {
    std::string_view text;
    std::optional<Accelerator> parsed;
    std::string_view error = "";
  };
  // A letter gives its lower-case key in either case, and Shift is set only when the text names
  // it. `Ctrl++` has a key after its separator, the plus itself, while `Ctrl+` ends at the
  // separator and has none. The casts are needed because combining two modifier flags with `|`
  // gives an integer in C++.
  const Case kCases[] = {
      {"CmdOrCtrl+S", Accelerator{GDK_KEY_s, GDK_CONTROL_MASK}},
      {"CommandOrControl+Shift+n", Accelerator{GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}},
      {"Alt+F4", Accelerator{GDK_KEY_F4, GDK_MOD1_MASK}},
      {"F11", Accelerator{GDK_KEY_F11, GdkModifierType(0)}},
      {"Super+Space", Accelerator{GDK_KEY_space, GDK_SUPER_MASK}},
      {"Ctrl+Plus", Accelerator{GDK_KEY_plus, GDK_CONTROL_MASK}},
      {"Ctrl++", Accelerator{GDK_KEY_plus, GDK_CONTROL_MASK}},
      {"Ctrl+=", Accelerator{GDK_KEY_equal, GDK_CONTROL_MASK}},
      {"ctrl+alt+delete", Accelerator{GDK_KEY_Delete, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK)}},
      {"Shift+ArrowUp", Accelerator{GDK_KEY_Up, GDK_SHIFT_MASK}},
      {"Ctrl+7", Accelerator{GDK_KEY_7, GDK_CONTROL_MASK}},
      {"Hyper+K", std::nullopt, "invalid accelerator `Hyper+K`: unknown modifier `Hyper`"},
      {"Ctrl+", std::nullopt, "invalid accelerator `Ctrl+`: no key"},
      {"Ctrl+F25", std::nullopt, "invalid accelerator `Ctrl+F25`: unknown key `F25`"},
      {"Ctrl+Banana", std::nullopt, "invalid accelerator `Ctrl+Banana`: unknown key `Banana`"},
  };
  for (const auto& c : kCases) {
    auto parsed = plugins::menus::parse_accelerator(c.text);
    // A case with a value expects success and one with `nullopt` expects the error text, so the
    // empty default error is never compared.
    if (c.parsed) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(*parsed, *c.parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }
  }
}

// Calls menu commands on an app without a display; nothing here is shown.
class MenuModelTest : public ::testing::Test {
 protected:
  // Registers the plugin on a registry of its own for each test, so the items of one test cannot
  // turn up in another.
  void SetUp() override { register_menu_plugin(registry_); }

  Answer call(std::string_view command, Json payload) {
    return call_now(registry_, app_, "plugin:menu|" + std::string(command), std::move(payload));
  }
  // A new item's [rid, id]; its rid and kind as the commands take them.
  Json made(std::string_view kind, Json options) {
    auto answer = call("new", {{"kind", kind}, {"options", std::move(options)}});
    EXPECT_TRUE(answer.ok) << kind << ": " << answer.value;
    return answer.ok ? answer.value : Json::array({0, ""});
  }
  // `more` is taken by value, so the arguments can be extended without touching the caller's
  // object. `target(save, "MenuItem", {{"text", "Save as"}})` gives an object with `text`, `rid`
  // and `kind`.
  static Json target(const Json& made, std::string_view kind, Json more = Json::object()) {
    more["rid"] = made[0];
    more["kind"] = kind;
    return more;
  }
  // Creation answers `[rid, id]`, but the commands take and list items as `[rid, kind]`. This
  // converts one into the other, with the kind supplied by the test.
  static Json pair(const Json& made, std::string_view kind) { return Json::array({made[0], kind}); }

  HeadlessApp app_{"com.vorlix.menutest"};
  PluginRegistry registry_;
};

TEST_F(MenuModelTest, ItemsAreBuiltChangedAndListed) {
  // Children are made before their parents, because a parent's `items` refer to them by resource
  // id.
  const Json save = made("MenuItem", {{"id", "save"}, {"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}});
  const Json wrap = made("Check", {{"text", "Wrap"}, {"checked", true}});
  const Json logo =
      made("Icon", {{"id", "logo"}, {"text", "Logo"}, {"icon", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}}});
  // A predefined item is named by a plain string, or by an object with a single key when it
  // carries data, as `About` does below.
  const Json copy = made("Predefined", {{"item", "Copy"}});
  const Json about = made("Predefined", {{"item", {{"About", {{"name", "Vorlix"}}}}}});
  // The list mixes an existing item, given as a pair, with one described in place, which the
  // plugin has to create itself.
  const Json file = made(
      "Submenu",
      {{"id", "file"}, {"text", "File"}, {"items", {pair(save, "MenuItem"), {{"id", "inline"}, {"text", "Inline"}}}}});
  const Json menu = made("Menu", {{"items", {pair(file, "Submenu"), pair(wrap, "Check")}}});

  EXPECT_EQ(save[1], "save");
  EXPECT_THAT(wrap[1].get<std::string>(), ::testing::StartsWith("vorlix-menu-")) << "a made-up id";
  EXPECT_NE(wrap[1], copy[1]) << "made-up ids differ";

  // The test was never told the resource id of the inline item, so it is looked up by name. `get`
  // on the menu has to search inside the submenu to find it, and the pair is then used in the
  // expected listing.
  const Json inline_pair = call("get", target(menu, "Menu", {{"id", "inline"}})).value;
  ASSERT_TRUE(inline_pair.is_array()) << "an item given inline is found by its id: " << inline_pair;
  EXPECT_EQ(inline_pair[1], "MenuItem");

  struct Step {
    std::string_view name, command;
    Json payload;
    Answer answer;
  };
  // The steps run in order and each relies on the state left before it. The top level goes from
  // file, wrap to file, wrap, logo after the append, then to copy, file, wrap, logo after the
  // prepend, and `about` lands at position 1: copy, about, file, wrap, logo. Removing wrap and
  // then position 0 leaves about, file, logo. Removing a named item that is absent is an error,
  // while removing past the end just answers null. Wrap stays usable after its removal, as the
  // later check steps show.
  const Step kSteps[] = {
      {"top items", "items", target(menu, "Menu"), resolved({pair(file, "Submenu"), pair(wrap, "Check")})},
      {"submenu items, inline one included", "items", target(file, "Submenu"),
       resolved({pair(save, "MenuItem"), inline_pair})},
      {"append", "append", target(menu, "Menu", {{"items", {pair(logo, "Icon")}}}), resolved(nullptr)},
      {"prepend one bare pair", "prepend", target(menu, "Menu", {{"items", pair(copy, "Predefined")}}),
       resolved(nullptr)},
      {"insert", "insert", target(menu, "Menu", {{"items", {pair(about, "Predefined")}}, {"position", 1}}),
       resolved(nullptr)},
      {"after adding", "items", target(menu, "Menu"),
       resolved({pair(copy, "Predefined"), pair(about, "Predefined"), pair(file, "Submenu"), pair(wrap, "Check"),
                 pair(logo, "Icon")})},
      {"remove", "remove", target(menu, "Menu", {{"item", pair(wrap, "Check")}}), resolved(nullptr)},
      {"remove what is not there", "remove", target(menu, "Menu", {{"item", pair(wrap, "Check")}}),
       rejected("remove: the item is not in this menu")},
      {"remove_at answers the removed item", "remove_at", target(menu, "Menu", {{"position", 0}}),
       resolved(pair(copy, "Predefined"))},
      {"remove_at past the end", "remove_at", target(menu, "Menu", {{"position", 9}}), resolved(nullptr)},
      {"after removing", "items", target(menu, "Menu"),
       resolved({pair(about, "Predefined"), pair(file, "Submenu"), pair(logo, "Icon")})},
      {"get searches submenus", "get", target(menu, "Menu", {{"id", "save"}}), resolved(pair(save, "MenuItem"))},
      {"get of an unknown id", "get", target(menu, "Menu", {{"id", "nope"}}), resolved(nullptr)},
      {"text", "text", target(save, "MenuItem"), resolved("Save")},
      {"predefined default text", "text", target(copy, "Predefined"), resolved("Copy")},
      {"set_text", "set_text", target(save, "MenuItem", {{"text", "Save as"}}), resolved(nullptr)},
      {"text after set_text", "text", target(save, "MenuItem"), resolved("Save as")},
      {"is_enabled", "is_enabled", target(save, "MenuItem"), resolved(true)},
      {"set_enabled", "set_enabled", target(save, "MenuItem", {{"enabled", false}}), resolved(nullptr)},
      {"is_enabled after", "is_enabled", target(save, "MenuItem"), resolved(false)},
      {"is_checked", "is_checked", target(wrap, "Check"), resolved(true)},
      {"set_checked", "set_checked", target(wrap, "Check", {{"checked", false}}), resolved(nullptr)},
      {"is_checked after", "is_checked", target(wrap, "Check"), resolved(false)},
      {"set_accelerator", "set_accelerator", target(save, "MenuItem", {{"accelerator", "Alt+F4"}}), resolved(nullptr)},
      {"set_accelerator to none", "set_accelerator", target(save, "MenuItem", {{"accelerator", nullptr}}),
       resolved(nullptr)},
      {"set_accelerator invalid", "set_accelerator", target(save, "MenuItem", {{"accelerator", "Hyper+K"}}),
       rejected("set_accelerator: invalid accelerator `Hyper+K`: unknown modifier `Hyper`")},
      {"set_icon", "set_icon", target(logo, "Icon", {{"icon", {{"rgba", {9, 9, 9, 9}}, {"width", 1}, {"height", 1}}}}),
       resolved(nullptr)},
      {"set_icon none", "set_icon", target(logo, "Icon", {{"icon", nullptr}}), resolved(nullptr)},
      {"set_icon not an image", "set_icon", target(logo, "Icon", {{"icon", true}}),
       rejected("set_icon: icon must be an image (a resource id, bytes, a path or RGBA pixels), not boolean `true`")},
  };
  // A failed step does not stop the loop, so one early mismatch can make later listings differ
  // too; the first failure is the one to look at.
  for (const auto& step : kSteps) EXPECT_EQ(call(step.command, step.payload), step.answer) << step.name;
}

// Sends refused calls to a small tree, menu over file over inner, and finally checks that the tree
// still has its shape.
TEST_F(MenuModelTest, WrongTargetsAndShapesAreRejected) {
  const Json save = made("MenuItem", {{"id", "save"}, {"text", "Save"}});
  const Json file = made("Submenu", {{"text", "File"}});
  const Json inner = made("Submenu", {{"text", "Inner"}});
  const Json menu = made("Menu", {{"items", {pair(file, "Submenu")}}});
  // Resource ids are handed out at run time, so the expected message has to be built from the
  // actual one.
  const std::string save_rid = std::to_string(save[0].get<unsigned>());
  // Puts inner inside file, so that adding file to inner would close a loop.
  ASSERT_TRUE(call("append", target(file, "Submenu", {{"items", {pair(inner, "Submenu")}}})).ok);

  struct Case {
    std::string_view name, command;
    Json payload;
    Answer answer;
  };
  // Besides file into file, the loop check must look deeper: file already holds inner, so file
  // into inner would make a menu that contains itself at one remove. Position 9 is an error for
  // `insert`, unlike `remove_at`, since an item to be added would otherwise be lost. The last two
  // cases fail on the window because these calls are made without one.
  const Case kCases[] = {
      {"unknown kind",
       "new",
       {{"kind", "Button"}},
       rejected(
           "new: argument `kind` must be Menu, Submenu, MenuItem, Predefined, Check or Icon, not string \"Button\"")},
      {"unknown predefined item",
       "new",
       {{"kind", "Predefined"}, {"options", {{"item", "Bogus"}}}},
       rejected("new: unknown predefined item `Bogus`")},
      {"predefined without item", "new", {{"kind", "Predefined"}}, rejected("new: missing argument `item`")},
      {"bad accelerator at creation",
       "new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+"}}}},
       rejected("new: invalid accelerator `Ctrl+`: no key")},
      {"items on an item",
       "new",
       {{"kind", "MenuItem"}, {"options", {{"items", Json::array()}}}},
       rejected("new: a MenuItem has no items")},
      {"kind does not match", "text", target(save, "Check"),
       rejected("text: resource id " + save_rid + " is a MenuItem, not a Check")},
      {"unknown resource",
       "text",
       {{"rid", 4000000000u}, {"kind", "MenuItem"}},
       rejected("text: resource id 4000000000 is not a menu or menu item")},
      {"append to an item", "append", target(save, "MenuItem", {{"items", {pair(file, "Submenu")}}}),
       rejected("append: a MenuItem has no items")},
      {"a Menu as an item", "append", target(file, "Submenu", {{"items", {pair(menu, "Menu")}}}),
       rejected("append: a Menu cannot be an item of another menu")},
      {"a submenu into itself", "append", target(file, "Submenu", {{"items", {pair(file, "Submenu")}}}),
       rejected("append: a menu cannot hold itself")},
      {"a submenu into its own child", "append", target(inner, "Submenu", {{"items", {pair(file, "Submenu")}}}),
       rejected("append: a menu cannot hold itself")},
      {"insert past the end", "insert", target(menu, "Menu", {{"items", {pair(save, "MenuItem")}}, {"position", 9}}),
       rejected("insert: position 9 is past the end of the menu")},
      {"a malformed pair", "append", target(menu, "Menu", {{"items", Json::array({Json::array({"x", "y"})})}}),
       rejected("append: item must be [rid, kind], not sequence")},
      {"no checked state", "is_checked", target(save, "MenuItem"),
       rejected("is_checked: a MenuItem has no checked state")},
      {"a Menu has no text", "text", target(menu, "Menu"), rejected("text: a Menu has no text")},
      {"a submenu is no menu bar", "set_as_window_menu", target(file, "Submenu"),
       rejected("set_as_window_menu: only a Menu can be a menu bar")},
      {"a window menu needs a window", "set_as_window_menu", target(menu, "Menu"),
       rejected("set_as_window_menu: window not found")},
      {"a popup needs a window", "popup", target(menu, "Menu"), rejected("popup: window not found")},
  };
  for (const auto& c : kCases) EXPECT_EQ(call(c.command, c.payload), c.answer) << c.name;
  // The refused appends aimed at file and inner, so a single entry here shows that they were
  // turned down before the list was touched.
  EXPECT_EQ(call("items", target(file, "Submenu")), resolved({pair(inner, "Submenu")}))
      << "failed calls change nothing";
}

TEST_F(MenuModelTest, AClosedItemIsListedUnderAFreshResourceId) {
  const Json save = made("MenuItem", {{"id", "save"}, {"text", "Save"}});
  const Json menu = made("Menu", {{"items", {pair(save, "MenuItem")}}});
  // Closes the id in the table directly, as if the page had let go of its handle. The menu still
  // holds the item, so the item outlives its id.
  ASSERT_TRUE(app_.plugin_tables().resources().close(save[0].get<detail::ResourceTable::Rid>()));
  auto listed = call("items", target(menu, "Menu"));
  ASSERT_TRUE(listed.ok);
  // Listing has to give the item an id again, since the page can only name items by one.
  const Json fresh = listed.value[0];
  EXPECT_NE(fresh[0], save[0]);
  // The new id leads to the same item with its text intact, not to an empty copy.
  EXPECT_EQ(call("text", {{"rid", fresh[0]}, {"kind", "MenuItem"}}), resolved("Save"));
}

// ---- under a display ----

constexpr char kMenuPage[] = R"html(<!doctype html><script>
const ipc = window.__VORLIX_IPC__;
ipc.listen('menu-event', (event) => ipc.invoke('report', { chosen: event.payload }));
ipc.invoke('report', { ready: true });
</script>)html";

// Goes through all of the process's top-level windows, since the test has no direct handle on the
// GTK window. A window may have no title, hence the null check, and if several share the title the
// last one in the list wins. Only the list is freed; the windows in it are borrowed.
GtkWindow* toplevel_titled(std::string_view title) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && title == t) found = GTK_WINDOW(it->data);
  }
  g_list_free(toplevels);
  return found;
}

// Depth first, beginning with the widget itself, and null when nothing matches. The type check
// also takes derived types, so a search for a label finds an accelerator label as well. A menu
// item's submenu is attached to it and is not its child, so searching an item does not wander into
// the menu below it.
GtkWidget* find_widget(GtkWidget* widget, GType type) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  // The loop ends at the first match, but still falls through to the list being freed.
  for (GList* it = children; it != nullptr && !found; it = it->next) found = find_widget(GTK_WIDGET(it->data), type);
  g_list_free(children);
  return found;
}

std::vector<GtkWidget*> items_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  // A menu that was not found gives an empty list, so it shows up as a failed comparison of labels
  // and not as a crash.
  if (shell == nullptr) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it != nullptr; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(children);
  return out;
}

std::string label_of(GtkWidget* item) {
  // The label may sit inside a box next to an icon, so it is searched for at any depth. A
  // separator has no label and gives an empty string, which the expected File menu counts on.
  GtkWidget* label = find_widget(item, GTK_TYPE_LABEL);
  return label ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

std::vector<std::string> labels_of(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* item : items_of(shell)) out.push_back(label_of(item));
  return out;
}

GtkWidget* item_labelled(GtkWidget* shell, std::string_view label) {
  // Compares the text currently shown, so after a rename an item is found only under its new
  // label. With equal labels the first one wins.
  for (GtkWidget* item : items_of(shell)) {
    if (label_of(item) == label) return item;
  }
  return nullptr;
}

GtkWidget* submenu_labelled(GtkWidget* shell, std::string_view label) {
  GtkWidget* item = item_labelled(shell, label);
  // Null both when no item has the label and when the item opens no menu.
  return item ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
}

// The popup menu on screen now, if any.
GtkWidget* shown_popup() {
  // GTK puts a popup menu in a top-level window of its own, so it is found among the windows and
  // not under the host window.
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    // The visibility test matters because a menu's window can exist while the menu is closed. The
    // child is checked for null before its type, since a window may be empty.
    if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP && child && GTK_IS_MENU(child) &&
        gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = child;
    }
  }
  g_list_free(toplevels);
  return found;
}

using MenuDisplayTest = DisplayTest;

// Runs a real app and drives it from a poll that moves through the phases. Page events, popups and
// their removal need the main loop to turn, so the poll returns false to wait and true when it has
// finished. What it sees is stored in `seen` and compared after the run.
TEST_F(MenuDisplayTest, AWindowMenuFollowsChangesAndReportsChoices) {
  PluginRegistry registry;
  register_menu_plugin(registry);
  std::vector<Json> chosen;
  bool ready = false;

  // Lives outside the callbacks so that it survives the run.
  struct Seen {
    std::vector<std::string> bar, file, help_after_append, bar_after_rename, popup, default_bar;
    // The two flags start at the opposite of what is expected, so a run that never reaches those
    // lines fails and does not pass by default. The empty optional and the zero key below work the
    // same way.
    bool save_sensitive_after_disable = true, wrap_active_after_set = false;
    std::optional<Answer> wrap_checked_after_click;
    guint save_key = 0;
    GdkModifierType save_mods = GdkModifierType(0);
    Answer window_menu_first, popup_answer, app_menu_previous, window_menu_previous;
    bool popup_gone = false;
  } seen;

  // Each phase waits for one thing that happens outside the poll: the page's first report, its
  // three choices, the popup appearing, and the popup being destroyed.
  enum class Phase { wait_ready, wait_choices, wait_popup, wait_popup_gone, done } phase = Phase::wait_ready;
  // Declared here and not in the poll because a weak pointer to it is registered later, and GLib
  // writes to this address when the menu goes away.
  GtkWidget* popup = nullptr;
  Builder builder;
  builder
      .invoke_handler([&](App& app, Invoke& call) {
        if (call.command == "report") {
          // The page reports ready after it has called `listen`, so no choice is made before it
          // has asked for menu events.
          if (call.payload.contains("ready")) ready = true;
          // The page sends each menu event back as a report, so an entry here proves the whole way
          // from the widget to the page and back.
          if (call.payload.contains("chosen")) chosen.push_back(call.payload["chosen"]);
          // Settles the page's promise; the page does not use the answer.
          call.responder->resolve(nullptr);
          return true;
        }
        // Anything but the test's own command goes on to the menu plugin.
        return registry.handle(app, call);
      })
      .setup([&](App& app) -> Status {
        net_.arm(app, 60);
        auto window = app.get_window("main");
        // The window is captured by value because this lambda is copied into the poll and runs
        // after the setup function has returned. Calls carry the window here, which the commands
        // for menu bars and popups need.
        auto call = [&, window](std::string_view command, Json payload) {
          return call_now(registry, app, "plugin:menu|" + std::string(command), std::move(payload), window);
        };
        // Holds its own copy of `call`, for the same reason. It returns the bare `[rid, id]`
        // value.
        auto made = [call](std::string_view kind, Json options) {
          return call("new", {{"kind", kind}, {"options", std::move(options)}}).value;
        };
        // The helpers are captured by value, since they are locals of the setup function. The
        // references reach the test's own variables, which last until the run is over.
        poll_until([&, window, call, made]() mutable {
          GtkWindow* host = toplevel_titled("Menu host");
          switch (phase) {
            case Phase::wait_ready: {
              // Waits for both the page and the window, as either may come first.
              if (!ready || host == nullptr) return false;
              const Json save = made("MenuItem", {{"id", "save"}, {"text", "Save"}, {"accelerator", "Ctrl+S"}});
              const Json wrap = made("Check", {{"id", "wrap"}, {"text", "Wrap"}});
              const Json separator = made("Predefined", {{"item", "Separator"}});
              const Json logo = made("Icon", {{"id", "logo"}, {"text", "Logo"}});
              const Json docs = made("MenuItem", {{"id", "docs"}, {"text", "Docs"}});
              // The kinds are written out beside the ids because creation answers with ids alone.
              const Json file = made(
                  "Submenu",
                  {{"id", "file"},
                   {"text", "File"},
                   {"items",
                    {{save[0], "MenuItem"}, {wrap[0], "Check"}, {separator[0], "Predefined"}, {logo[0], "Icon"}}}});
              const Json help = made("Submenu", {{"id", "help"}, {"text", "Help"}, {"items", {{docs[0], "MenuItem"}}}});
              const Json menu = made("Menu", {{"items", {{file[0], "Submenu"}, {help[0], "Submenu"}}}});
              // Answers the window's earlier menu, which is null the first time. The same command
              // is called again at the end to see this one handed back.
              seen.window_menu_first = call("set_as_window_menu", {{"rid", menu[0]}, {"kind", "Menu"}});

              // Looked up right after the command, without waiting, so the bar must already be in
              // the window when the command answers.
              GtkWidget* bar = find_widget(GTK_WIDGET(host), GTK_TYPE_MENU_BAR);
              seen.bar = labels_of(bar);
              GtkWidget* file_menu = submenu_labelled(bar, "File");
              seen.file = labels_of(file_menu);
              // If Save is missing, the key stays 0 and the comparison after the run reports it.
              if (GtkWidget* save_item = item_labelled(file_menu, "Save")) {
                gtk_accel_label_get_accel(GTK_ACCEL_LABEL(find_widget(save_item, GTK_TYPE_ACCEL_LABEL)), &seen.save_key,
                                          &seen.save_mods);
              }

              // Changes reach the bar already shown.
              call("set_text", {{"rid", file[0]}, {"kind", "Submenu"}, {"text", "Archive"}});
              // Reads the same `bar` pointer as before, so this also shows that a rename changes
              // the existing widget and does not build a new bar. From here on the submenu has to
              // be looked up as Archive.
              seen.bar_after_rename = labels_of(bar);
              // The new item is created while the arguments are being built, and its id is used at
              // once.
              call("append", {{"rid", help[0]},
                              {"kind", "Submenu"},
                              {"items", {made("MenuItem", {{"id", "about"}, {"text", "About us"}})[0], "MenuItem"}}});
              seen.help_after_append = labels_of(submenu_labelled(bar, "Help"));
              call("set_enabled", {{"rid", save[0]}, {"kind", "MenuItem"}, {"enabled", false}});
              // Asks the widget itself, as the plugin's own `is_enabled` would only repeat the
              // stored state.
              seen.save_sensitive_after_disable =
                  gtk_widget_get_sensitive(item_labelled(submenu_labelled(bar, "Archive"), "Save"));
              // Save must be enabled again, because its shortcut is used below and a disabled item
              // does not react to one.
              call("set_enabled", {{"rid", save[0]}, {"kind", "MenuItem"}, {"enabled", true}});
              // Sets the state that the later click flips back. It must not count as a choice, or
              // `chosen` would hold one entry too many.
              call("set_checked", {{"rid", wrap[0]}, {"kind", "Check"}, {"checked", true}});
              GtkWidget* wrap_item = item_labelled(submenu_labelled(bar, "Archive"), "Wrap");
              seen.wrap_active_after_set = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap_item));

              // Choices: a click on Docs, a click on Wrap (unchecking it), and Save's shortcut.
              gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(submenu_labelled(bar, "Help"), "Docs")));
              // Activating a check item toggles it, here from checked to unchecked, and the next
              // line asks the plugin whether its own state followed the widget.
              gtk_menu_item_activate(GTK_MENU_ITEM(wrap_item));
              seen.wrap_checked_after_click = call("is_checked", {{"rid", wrap[0]}, {"kind", "Check"}});
              // Hands the key to the window's accelerator groups directly, so the shortcut is
              // tested without keyboard focus or a real key event.
              gtk_accel_groups_activate(G_OBJECT(host), GDK_KEY_s, GDK_CONTROL_MASK);

              // The menu that is already the window's bar is also popped up, so one model must be
              // able to feed two sets of widgets at once.
              seen.popup_answer = call("popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"x", 10}, {"y", 10}}}});
              phase = Phase::wait_choices;
              return false;
            }
            case Phase::wait_choices:
              // The choices travel to the page and come back as reports, which takes several turns
              // of the loop. Moving on earlier would leave the list incomplete.
              if (chosen.size() < 3) return false;
              phase = Phase::wait_popup;
              return false;
            case Phase::wait_popup:
              popup = shown_popup();
              // The popup need not be on screen yet when the command answers, so it is looked for
              // again at each poll.
              if (popup == nullptr) return false;
              // Read before the menu is closed. The first label is Archive, so the popup is built
              // from the current state and not from the original texts.
              seen.popup = labels_of(popup);
              // Must be registered before the menu is closed: it turns `popup` into null when the
              // menu is destroyed, and the next phase waits for that.
              g_object_add_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&popup));
              // Closes the menu as a user dismissing it would, without choosing an item.
              gtk_menu_shell_deactivate(GTK_MENU_SHELL(popup));
              phase = Phase::wait_popup_gone;
              return false;
            case Phase::wait_popup_gone: {
              // Hiding the menu is not enough to get past this line. If the plugin kept the closed
              // popup alive, the pointer would stay set and the test would not reach its last
              // phase.
              if (popup != nullptr) return false;
              seen.popup_gone = true;
              // The default menu as every window's bar; its Quit item ends the app.
              const Json default_menu = call("create_default", Json::object()).value;
              // No app menu was set before, so null is expected, even though the window has a menu
              // of its own.
              seen.app_menu_previous = call("set_as_app_menu", {{"rid", default_menu[0]}, {"kind", "Menu"}});
              // The bar is searched for again because the old pointer belonged to the bar now
              // replaced.
              GtkWidget* bar = find_widget(GTK_WIDGET(host), GTK_TYPE_MENU_BAR);
              seen.default_bar = labels_of(bar);
              // Sets the default menu for the window as well. The answer is the pair of the menu
              // that the window had until now.
              seen.window_menu_previous = call("set_as_window_menu", {{"rid", default_menu[0]}, {"kind", "Menu"}});
              // Looked up once more, as this command may have put a new bar in place of the one
              // just read.
              bar = find_widget(GTK_WIDGET(host), GTK_TYPE_MENU_BAR);
              // Quit is what ends the run, so the menu item is checked through the exit of the app
              // itself.
              if (GtkWidget* quit = item_labelled(submenu_labelled(bar, "File"), "Quit")) {
                gtk_menu_item_activate(GTK_MENU_ITEM(quit));
              }
              phase = Phase::done;
              return true;
            }
            case Phase::done: return true;
          }
          return true;
        });
        return {};
      });
  // Blocks until the app ends, so the values in `seen` are complete afterwards. The title given
  // here is the one the poll uses to find the window.
  const int code = builder.run(context_with({WindowConfig{.label = "main", .title = "Menu host"}},
                                            serve({{"/index.html", AssetResponse{.body = kMenuPage}}})),
                               {"app"});
  EXPECT_EQ(code, 0) << "the default menu's Quit ends the app";

  EXPECT_EQ(seen.window_menu_first, resolved(nullptr)) << "no earlier window menu";
  EXPECT_EQ(seen.bar, (std::vector<std::string>{"File", "Help"}));
  // The empty string is the separator, which has no label.
  EXPECT_EQ(seen.file, (std::vector<std::string>{"Save", "Wrap", "", "Logo"}));
  // The key and modifiers come from the label drawn in the menu, so they show that `Ctrl+S` is
  // displayed and not just stored.
  EXPECT_EQ(seen.save_key, GDK_KEY_s);
  EXPECT_EQ(seen.save_mods, GDK_CONTROL_MASK);
  EXPECT_EQ(seen.bar_after_rename, (std::vector<std::string>{"Archive", "Help"}));
  EXPECT_EQ(seen.help_after_append, (std::vector<std::string>{"Docs", "About us"}));
  EXPECT_FALSE(seen.save_sensitive_after_disable);
  EXPECT_TRUE(seen.wrap_active_after_set);
  EXPECT_EQ(seen.wrap_checked_after_click, resolved(false)) << "a click on a check item flips its state";
  // The order is that of the actions: the click on Docs, the click on Wrap, then the shortcut. The
  // payloads are the ids given at creation, not the labels.
  EXPECT_EQ(chosen, (std::vector<Json>{"docs", "wrap", "save"}))
      << "set_checked is no choice; clicks and shortcuts are";
  EXPECT_EQ(seen.popup_answer, resolved(nullptr));
  EXPECT_EQ(seen.popup, (std::vector<std::string>{"Archive", "Help"}));
  EXPECT_TRUE(seen.popup_gone) << "a closed popup is thrown away";
  EXPECT_EQ(seen.app_menu_previous, resolved(nullptr));
  EXPECT_EQ(seen.default_bar, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  // The value is indexed next, which needs a resolved pair and not an error text.
  ASSERT_TRUE(seen.window_menu_previous.ok);
  EXPECT_EQ(seen.window_menu_previous.value[1], "Menu")
      << "the window's previous menu: " << seen.window_menu_previous.value;
}

}  // namespace
}  // namespace vorlix::shell
