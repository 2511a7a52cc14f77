// The menu plugin: menus and items the page builds, shown as GTK menus in a window's
// menu bar, a tray or a popup, and kept up to date with the page's later changes.
// The widgets themselves are built and refreshed in menu_widgets.cpp.

#include "menu.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "../gobject_ptr.h"
#include "accelerator.h"
#include "app_tables.h"
#include "command_args.h"
#include "image.h"
#include "menu_widgets.h"
#include "vorlix/shell/plugin.h"

// ---- the commands ----

namespace vorlix::shell {
namespace {

using detail::GObjectPtr;
using json::Json;
using plugins::CommandArgs;
using plugins::ResourceTable;
using plugins::menus::Kind;
using plugins::menus::MenuNode;
using NodePtr = std::shared_ptr<MenuNode>;
namespace menus = plugins::menus;

// What the plugin keeps for one run of the App, beside the nodes in its resource table.
struct Kept {
  // The menu last set for the whole App; null until set_as_app_menu first runs. Holding it here
  // keeps the node alive even if the page closes its id.
  NodePtr app_menu;
  // Counts upward only, so a made id is not handed out twice in one run.
  std::uint64_t made_ids = 0;
};

// What a menu command works on: the App's core, the table its nodes live in, and
// what the plugin keeps.
struct Menus {
  // The members are references and a Menus is built anew for each call, so a body must not keep
  // it, or a pointer to it, after returning.
  detail::Core& core;
  ResourceTable& table;
  Kept& kept;

  // The counter is raised before use: the first id is "vorlix-menu-1".
  std::string made_id() { return "vorlix-menu-" + std::to_string(++kept.made_ids); }
  // The table becomes one of the node's owners. When the page closes the id the node still lives
  // as long as a parent's item list, the App menu or a window holds it.
  NodePtr stored(NodePtr node) {
    node->rid = table.add(node);
    return node;
  }
};

using MenuBody = std::function<Result<Json>(Menus&, App&, const Invoke&, const CommandArgs&)>;

// Wraps a body so that it runs only when the App's core can be had; otherwise the error is the
// answer. The body is a std::function, so plain functions, `simple` and the closures from `adding`
// all fit.
PluginCommand menu_command(std::string name, MenuBody body) {
  return plugins::command(
      std::move(name), [body = std::move(body)](App& app, const Invoke& call, const CommandArgs& args) -> Result<Json> {
        auto core = plugins::core_for(app, args);
        if (!core) return std::unexpected(core.error());
        auto& tables = (*core)->plugin_tables();
        Menus menus{**core, tables.resources(), tables.kept<Kept>()};
        return body(menus, app, call, args);
      });
}

// Adapts a body that needs neither the App nor the call to the full MenuBody signature.
MenuBody simple(Result<Json> (*body)(Menus&, const CommandArgs&)) {
  return [body](Menus& m, App&, const Invoke&, const CommandArgs& args) { return body(m, args); };
}

// Only these two kinds may have entries in `items`; can_hold, create_node and container_target all
// rely on this one test.
bool is_container(Kind kind) { return kind == Kind::menu || kind == Kind::submenu; }

// Searches the whole tree below the parent, comparing node addresses rather than ids. The
// recursion ends because can_hold lets no menu come to hold itself. The parent itself is not
// compared.
bool contains(const MenuNode& parent, const MenuNode* wanted) {
  return std::ranges::any_of(parent.items,
                             [&](const NodePtr& item) { return item.get() == wanted || contains(*item, wanted); });
}

// Keeps the menus a tree without loops, which `contains` and find_id need in order to finish. It
// must pass before a page's item is put into a list.
Status can_hold(const CommandArgs& args, const MenuNode& parent, const MenuNode& child) {
  if (!is_container(parent.kind)) {
    return args.invalid("a " + std::string(menus::kind_name(parent.kind)) + " has no items");
  }
  if (child.kind == Kind::menu) return args.invalid("a Menu cannot be an item of another menu");
  // If A holds B, adding A to B is refused because A already contains B. The address comparison is
  // needed as well, since `contains` looks only below its starting node.
  if (&child == &parent || contains(child, &parent)) return args.invalid("a menu cannot hold itself");
  return {};
}

Result<NodePtr> create_node(Menus& m, Kind kind, const Json& options, const std::string& command);

// An entry of `items`: an existing item's [rid, kind], or the options of a new one
// (its kind told by its fields).
Result<NodePtr> item_from(Menus& m, const Json& value, const std::string& command) {
  // Whatever is not an object is taken as a pair and left to node_from to find or refuse.
  if (!value.is_object()) return menus::node_from(m.table, value, command + ": item");
  Kind kind = Kind::item;
  // The first matching field decides. {checked: true, icon: 7} makes a check item and its icon is
  // never read, while {item: "Copy", items: []} becomes a predefined item, which create_node then
  // refuses for having items.
  if (value.contains("item")) {
    kind = Kind::predefined;
  } else if (value.contains("items")) {
    kind = Kind::submenu;
  } else if (value.contains("checked")) {
    kind = Kind::check;
  } else if (value.contains("icon")) {
    kind = Kind::icon;
  }
  return create_node(m, kind, value, command);
}

Status add_items(Menus& m, const CommandArgs& args, const NodePtr& parent, const Json& items, std::size_t position) {
  // Entries are gathered here and the parent is changed only once all have passed, so one bad
  // entry leaves the menu as it was.
  std::vector<NodePtr> adding;
  for (const auto& value : items) {
    // A new submenu's own items are created inside this call, so create_node and add_items recurse
    // into each other down the nested options.
    auto item = item_from(m, value, args.command());
    if (!item) return std::unexpected(item.error());
    if (auto ok = can_hold(args, *parent, **item); !ok) return ok;
    adding.push_back(std::move(*item));
  }
  // The position must lie from 0 to the current size. With items [a, b], position 1 and new items
  // [x, y], the result is [a, x, y, b]. The same node may be listed more than once.
  parent->items.insert(parent->items.begin() + static_cast<std::ptrdiff_t>(position), adding.begin(), adding.end());
  // Updates the widgets already showing this menu, once for the whole batch.
  menus::refresh_items(*parent);
  return {};
}

// Builds a node from the page's options and puts it in the table as the last step. Until then no
// id names it, so an option that fails on the way leaves no half-made node for the page to use.
Result<NodePtr> create_node(Menus& m, Kind kind, const Json& options, const std::string& command) {
  const CommandArgs args(command, options);
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  // The counter moves only when the page gave no id.
  node->id = *id ? **id : m.made_id();
  auto text = args.optional_text("text");
  if (!text) return std::unexpected(text.error());
  node->text = text->value_or("");
  auto enabled = args.optional_boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  node->enabled = enabled->value_or(true);
  if (kind == Kind::check) {
    auto checked = args.optional_boolean("checked");
    if (!checked) return std::unexpected(checked.error());
    node->checked = checked->value_or(false);
  }
  auto accelerator = args.optional_text("accelerator");
  if (!accelerator) return std::unexpected(accelerator.error());
  if (*accelerator && !(*accelerator)->empty()) {
    // Parsed only to refuse a bad shortcut early. The node keeps the page's own spelling, not the
    // parsed form.
    if (auto parsed = menus::parse_accelerator(**accelerator); !parsed) return args.invalid(parsed.error().message);
    node->accelerator = **accelerator;
  }
  if (kind == Kind::icon) {
    // The icon may be left out; the item then starts without one and can get it later through
    // set_icon.
    if (const Json* icon = args.find("icon")) {
      auto image = plugins::images::image_from(m.table, *icon, command + ": icon");
      if (!image) return std::unexpected(image.error());
      node->icon = std::move(*image);
    }
  }
  if (kind == Kind::predefined) {
    const Json* item = args.find("item");
    if (!item) return args.missing("item");
    std::string name;
    if (item->is_string()) {
      // A bare name has no details, so `about` keeps its default value.
      name = item->get<std::string>();
    } else if (item->is_object() && item->size() == 1) {  // {About: {...}}
      name = item->begin().key();
      node->about = item->begin().value();
    } else {
      return args.wrong("item", "a predefined item name", *item);
    }
    const menus::Predefined* known = menus::predefined_named(name);
    if (!known) return args.invalid("unknown predefined item `" + name + "`");
    node->predefined = name;
    // The built-in text and shortcut fill in only for options the page left out. An explicit empty
    // accelerator counts as given, so it leaves the item without a shortcut instead of bringing
    // the default back.
    if (!*text) node->text = std::string(known->text);
    if (!*accelerator) node->accelerator = std::string(known->accelerator);
  }
  if (const Json* items = args.find("items")) {
    if (!is_container(kind)) return args.invalid("a " + std::string(menus::kind_name(kind)) + " has no items");
    if (!items->is_array()) return args.wrong("items", "a list of items", *items);
    // The node is new and shown nowhere yet, so its items go in at position 0 of an empty list.
    if (auto added = add_items(m, args, node, *items, 0); !added) return std::unexpected(added.error());
  }
  return m.stored(std::move(node));
}

Result<Json> new_command(Menus& m, const CommandArgs& args) {
  auto kind_text = args.text("kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = menus::kind_from(*kind_text);
  // Dereferencing the result of `find` is fine here because `text` has already found the field.
  if (!kind) return args.wrong("kind", "Menu, Submenu, MenuItem, Predefined, Check or Icon", *args.find("kind"));
  auto options = args.object("options");
  if (!options) return std::unexpected(options.error());
  auto node = create_node(m, *kind, *options, args.command());
  if (!node) return std::unexpected(node.error());
  return Json::array({(*node)->rid, (*node)->id});
}

// The node a command acts on, named by its `rid` and `kind` arguments.
Result<NodePtr> target(const Menus& m, const CommandArgs& args) {
  auto rid = args.rid();
  if (!rid) return std::unexpected(rid.error());
  auto kind = args.text("kind");
  if (!kind) return std::unexpected(kind.error());
  // Builds the same [rid, kind] pair the page uses for items, so targets and items go through one
  // lookup.
  return menus::node_from(m.table, Json::array({*rid, *kind}), args.command());
}

Result<NodePtr> container_target(const Menus& m, const CommandArgs& args) {
  auto node = target(m, args);
  // A failed lookup skips the kind test and is returned as it is, so the caller sees the first
  // error.
  if (node && !is_container((*node)->kind)) {
    return args.invalid("a " + std::string(menus::kind_name((*node)->kind)) + " has no items");
  }
  return node;
}

// `items` as a list of entries; one bare [rid, kind] counts as a list of one.
Result<Json> items_argument(const CommandArgs& args) {
  const Json* items = args.find("items");
  if (!items) return args.missing("items");
  if (!items->is_array()) return args.wrong("items", "a list of [rid, kind]", *items);
  // A number in first place tells the two forms apart: [5, "Check"] becomes [[5, "Check"]], while
  // [[5, "Check"], [6, "Icon"]] starts with a list and stays as it is. A list of two option
  // objects also passes unchanged.
  if (items->size() == 2 && (*items)[0].is_number()) return Json::array({*items});
  return *items;
}

enum class Where { end, start, at };

MenuBody adding(Where where) {
  return [where](Menus& m, App&, const Invoke&, const CommandArgs& args) -> Result<Json> {
    auto node = container_target(m, args);
    if (!node) return std::unexpected(node.error());
    auto items = items_argument(args);
    if (!items) return std::unexpected(items.error());
    // Start and end need no argument. The size is read before anything is added, so `end` means
    // behind the present last item.
    std::size_t position = where == Where::end ? (*node)->items.size() : 0;
    if (where == Where::at) {
      auto at = args.integer("position");
      if (!at) return std::unexpected(at.error());
      // The negative test comes first, as a cast of -1 would give a huge position. For 3 items, 3
      // is allowed and appends, while 4 is refused.
      if (*at < 0 || static_cast<std::size_t>(*at) > (*node)->items.size()) {
        return args.invalid("position " + std::to_string(*at) + " is past the end of the menu");
      }
      position = static_cast<std::size_t>(*at);
    }
    if (auto added = add_items(m, args, *node, *items, position); !added) return std::unexpected(added.error());
    return Json();
  };
}

Result<Json> remove_command(Menus& m, const CommandArgs& args) {
  auto node = container_target(m, args);
  if (!node) return std::unexpected(node.error());
  const Json* item_pair = args.find("item");
  if (!item_pair) return args.missing("item");
  auto item = menus::node_from(m.table, *item_pair, args.command() + ": item");
  if (!item) return std::unexpected(item.error());
  auto& items = (*node)->items;
  // Compares the pointers, so it finds this very node and not one with an equal id. If the menu
  // lists it several times, only the first entry goes.
  auto it = std::ranges::find(items, *item);
  if (it == items.end()) return args.invalid("the item is not in this menu");
  items.erase(it);
  menus::refresh_items(**node);
  return Json();
}

Result<Json> remove_at_command(Menus& m, const CommandArgs& args) {
  auto node = container_target(m, args);
  if (!node) return std::unexpected(node.error());
  auto position = args.integer("position");
  if (!position) return std::unexpected(position.error());
  auto& items = (*node)->items;
  // A position outside the list is answered with null instead of an error. With 3 items the valid
  // positions are 0 to 2, one fewer than for insert.
  if (*position < 0 || static_cast<std::size_t>(*position) >= items.size()) return Json();
  // This copy keeps the node alive after the erase, when the list may have been its last owner.
  NodePtr removed = items[static_cast<std::size_t>(*position)];
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*position));
  menus::refresh_items(**node);
  return menus::pair_of(m.table, removed);
}

Result<Json> items_command(Menus& m, const CommandArgs& args) {
  auto node = container_target(m, args);
  if (!node) return std::unexpected(node.error());
  Json out = Json::array();
  // An item whose id the page closed gets a fresh one here, so reading the list can add entries to
  // the resource table.
  for (const auto& item : (*node)->items) out.push_back(menus::pair_of(m.table, item));
  return out;
}

// Searches depth first and tests an item before its own items. Ids need not be unique: with [a[x],
// x], the x inside a is found.
NodePtr find_id(const MenuNode& node, const std::string& id) {
  for (const auto& item : node.items) {
    if (item->id == id) return item;
    if (auto found = find_id(*item, id)) return found;
  }
  return nullptr;
}

Result<Json> get_command(Menus& m, const CommandArgs& args) {
  auto node = container_target(m, args);
  if (!node) return std::unexpected(node.error());
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto found = find_id(**node, *id);
  // An unknown id is answered with null, not an error.
  return found ? menus::pair_of(m.table, found) : Json();
}

// Makes a node without going through can_hold, so the caller must pass items that are allowed in
// it. The kind's own fields are left to the caller to set.
NodePtr made_node(Menus& m, Kind kind, std::string text, std::vector<NodePtr> items = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->id = m.made_id();
  node->text = std::move(text);
  node->items = std::move(items);
  return m.stored(std::move(node));
}

NodePtr predefined(Menus& m, std::string_view name) {
  // The name must be one that predefined_named knows, because the result is used without a check.
  const auto* known = menus::predefined_named(name);
  auto node = made_node(m, Kind::predefined, std::string(known->text));
  node->predefined = std::string(name);
  node->accelerator = std::string(known->accelerator);
  return node;
}

Result<Json> create_default_command(Menus& m, App& app) {
  const std::string about_name = app.context().product_name.empty() ? "About" : "About " + app.context().product_name;
  // Each call makes a new node, so the two CloseWindow entries are separate items with their own
  // ids.
  auto item = [&](std::string_view name) { return predefined(m, name); };
  auto about = item("About");
  // Replaces the built-in text before the node goes into the Help submenu. With the product name
  // "Notes" the item reads "About Notes".
  about->text = about_name;
  auto submenu = [&](std::string text, std::vector<NodePtr> items) {
    return made_node(m, Kind::submenu, std::move(text), std::move(items));
  };
  // On a fresh counter About is vorlix-menu-1, the two File items are 2 and 3, and File itself is
  // 4, since items are made before the submenu that holds them.
  std::vector<NodePtr> submenus = {
      submenu("File", {item("CloseWindow"), item("Quit")}),
      submenu("Edit", {item("Undo"), item("Redo"), item("Separator"), item("Cut"), item("Copy"), item("Paste"),
                       item("SelectAll")}),
      submenu("View", {item("Fullscreen")}),
      submenu("Window", {item("Minimize"), item("Maximize"), item("Separator"), item("CloseWindow")}),
      submenu("Help", {about}),
  };
  auto menu = made_node(m, Kind::menu, "", std::move(submenus));
  // The menu is only made, not shown: the page passes this id to one of the set_as commands or to
  // popup.
  return Json::array({menu->rid, menu->id});
}

// ---- menu bars ----

constexpr char kBoxKey[] = "vorlix-menu-box";
// These keys name data attached to each GtkWindow. The box and bar are plain pointers, owned by
// the widget tree, while the menu and accelerator group have a destroy function that releases them
// with the window.
constexpr char kBarKey[] = "vorlix-menu-bar";
constexpr char kMenuKey[] = "vorlix-window-menu";
constexpr char kAccelKey[] = "vorlix-menu-accel";

// Returns a shared copy, so the menu outlives a later change of the window's bar. A window that
// never had a bar gives null.
NodePtr window_menu(GtkWindow* window) {
  auto* held = static_cast<NodePtr*>(g_object_get_data(G_OBJECT(window), kMenuKey));
  return held ? *held : nullptr;
}

// Puts the menu's bar above the window's content (moved into a box the first time),
// replacing an earlier bar. The window keeps the menu for as long as it shows it.
void show_menu_bar(GtkWindow* window, const NodePtr& menu, App& app) {
  auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kBoxKey));
  if (box == nullptr) {
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window))) {
      // Removing the content drops the window's reference, which may be the last, so without this
      // one the widget could be destroyed before it is packed into the box.
      const auto held = GObjectPtr<GtkWidget>::share(content);  // kept alive between the two containers
      gtk_container_remove(GTK_CONTAINER(window), content);
      gtk_box_pack_end(GTK_BOX(box), content, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
    // Remembering the box makes the move happen once; later calls only swap the bar inside it.
    g_object_set_data(G_OBJECT(window), kBoxKey, box);
  }
  auto* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), kAccelKey));
  if (accel == nullptr) {
    accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    // One group serves the window for all its bars. The attached data owns the reference from
    // gtk_accel_group_new, and g_object_unref drops it when the window goes.
    g_object_set_data_full(G_OBJECT(window), kAccelKey, accel, g_object_unref);
  }
  // The old bar is destroyed before the new one is built with the same accelerator group, so the
  // two are not in the window together.
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kBarKey))) gtk_widget_destroy(old);
  GtkWidget* bar = menus::build_shell(menu, menus::AppHandle(app), accel, true);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  g_object_set_data(G_OBJECT(window), kBarKey, bar);
  // Overwriting the key deletes the earlier NodePtr, so the old menu is let go only after its bar
  // is gone. A caller that wants to report the old menu must read it before this.
  g_object_set_data_full(G_OBJECT(window), kMenuKey, new NodePtr(menu),
                         [](gpointer data) { delete static_cast<NodePtr*>(data); });
}

Json pair_or_null(Menus& m, const NodePtr& node) { return node ? menus::pair_of(m.table, node) : Json(); }

Result<NodePtr> menu_target(const Menus& m, const CommandArgs& args) {
  auto node = target(m, args);
  if (node && (*node)->kind != Kind::menu) return args.invalid("only a Menu can be a menu bar");
  return node;
}

// The GTK window of the one the `window` argument names, else of the calling one.
Result<GtkWindow*> window_argument(const Menus& m, App& app, const Invoke& call, const CommandArgs& args) {
  // A label that names no window is an error; the calling window stands in only when the argument
  // is left out.
  auto label = args.optional_text("window");
  if (!label) return std::unexpected(label.error());
  auto window = *label ? app.get_window(**label) : call.window;
  GtkWindow* gtk = window ? m.core.native_window(*window) : nullptr;
  if (gtk == nullptr) return args.invalid("window not found");
  return gtk;
}

Result<Json> set_as_app_menu_command(Menus& m, App& app, const Invoke&, const CommandArgs& args) {
  auto menu = menu_target(m, args);
  if (!menu) return std::unexpected(menu.error());
  // The old menu is kept in `previous` so that it can still be answered after the windows have let
  // go of it. The first call answers null.
  NodePtr previous = std::exchange(m.kept.app_menu, *menu);
  for (const auto& window : app.windows()) {
    // This also replaces a bar that a window was given through set_as_window_menu. Windows without
    // a native window are passed over.
    if (GtkWindow* gtk = m.core.native_window(*window)) show_menu_bar(gtk, *menu, app);
  }
  return pair_or_null(m, previous);
}

Result<Json> set_as_window_menu_command(Menus& m, App& app, const Invoke& call, const CommandArgs& args) {
  auto menu = menu_target(m, args);
  if (!menu) return std::unexpected(menu.error());
  auto gtk = window_argument(m, app, call, args);
  if (!gtk) return std::unexpected(gtk.error());
  // Must be read before show_menu_bar, which overwrites the stored menu.
  NodePtr previous = window_menu(*gtk);
  show_menu_bar(*gtk, *menu, app);
  return pair_or_null(m, previous);
}

// ---- popups ----

// GTK places a popup by the event that asked for it; a call from the page has none,
// so one is made up: a press of the pointer where it is now over the window.
GdkEvent* pointer_event(GtkWindow* window) {
  // The window must already be realized, since the event and the pointer position both need its
  // GdkWindow; popup_command tests this first.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window))));
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free drops the event's window reference, so the event has to hold one of its own.
  event->button.window = GDK_WINDOW(g_object_ref(gdk_window));
  event->button.send_event = TRUE;
  event->button.time = gtk_get_current_event_time();
  event->button.button = GDK_BUTTON_SECONDARY;
  // Fills in the pointer's position relative to this window, the same coordinates a real press
  // would carry.
  gdk_window_get_device_position_double(gdk_window, pointer, &event->button.x, &event->button.y, nullptr);
  gdk_event_set_device(event, pointer);
  return event;
}

// A popup menu is thrown away once closed, after the chosen item (if any) has run:
// GTK closes the menu before it activates the item.
void on_popup_closed(GtkWidget* menu, gpointer) {
  using Held = GObjectPtr<GtkWidget>;
  // Destroying the menu is put off to an idle callback, so the activation that follows
  // "deactivate" still finds its item. The Held reference keeps the widget valid until then, and
  // the last function frees it when the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(static_cast<Held*>(data)->get());
        return G_SOURCE_REMOVE;
      },
      new Held(Held::share(menu)), [](gpointer data) { delete static_cast<Held*>(data); });
}

Result<Json> popup_command(Menus& m, App& app, const Invoke& call, const CommandArgs& args) {
  auto node = container_target(m, args);
  if (!node) return std::unexpected(node.error());
  auto window = window_argument(m, app, call, args);
  if (!window) return std::unexpected(window.error());
  GtkWindow* gtk = *window;
  // A window that is not realized has nothing to place the menu against, so it is treated as not
  // found before any widget is built.
  if (gtk_widget_get_window(GTK_WIDGET(gtk)) == nullptr) return args.invalid("window not found");
  std::optional<GdkRectangle> at;
  if (const Json* position = args.find("at")) {
    auto x = position->find("x");
    auto y = position->find("y");
    if (!position->is_object() || x == position->end() || y == position->end() || !x->is_number() || !y->is_number()) {
      return args.wrong("at", "a position {x, y}", *position);
    }
    // Fractions are cut off: {x: 10.7, y: 20} gives a 1x1 rectangle at 10, 20 in the window. With
    // north-west gravity on both sides, the menu's upper left corner is put on that point.
    at = GdkRectangle{static_cast<int>(x->get<double>()), static_cast<int>(y->get<double>()), 1, 1};
  }
  // All arguments have been checked by now, so no error path has to dispose of a built menu.
  GtkWidget* menu = menus::build_menu(*node, app);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(gtk), nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_popup_closed), nullptr);
  GdkEvent* event = pointer_event(gtk);
  if (at) {
    gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(gtk)), &*at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, event);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
  }
  gdk_event_free(event);
  // Answers as soon as the popup is asked for, without waiting for a choice; that arrives later as
  // the menu event.
  return Json();
}

// ---- item properties ----

Result<NodePtr> with_kinds(const Menus& m, const CommandArgs& args, std::initializer_list<Kind> kinds,
                           std::string_view property) {
  auto node = target(m, args);
  // The message names both the kind and the property, so one test serves all the getters and
  // setters below.
  if (node && std::ranges::find(kinds, (*node)->kind) == kinds.end()) {
    return args.invalid("a " + std::string(menus::kind_name((*node)->kind)) + " has no " + std::string(property));
  }
  return node;
}

// A Menu is in none of these lists. Predefined items have a text the page can change, but their
// enabled state and shortcut are not open to it, and a submenu takes no shortcut.
constexpr std::initializer_list<Kind> kTexted = {Kind::submenu, Kind::item, Kind::predefined, Kind::check, Kind::icon};
constexpr std::initializer_list<Kind> kEnabled = {Kind::submenu, Kind::item, Kind::check, Kind::icon};
constexpr std::initializer_list<Kind> kShortcut = {Kind::item, Kind::check, Kind::icon};

Result<Json> text_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, kTexted, "text");
  if (!node) return std::unexpected(node.error());
  return (*node)->text;
}

// The setters share one order: check the node, read the new value, change the node, then refresh
// its widgets. A bad value therefore changes nothing, and the refresh sees the new state.
Result<Json> set_text_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, kTexted, "text");
  if (!node) return std::unexpected(node.error());
  auto text = args.text("text");
  if (!text) return std::unexpected(text.error());
  (*node)->text = *text;
  menus::refresh_text(**node);
  return Json();
}

Result<Json> is_enabled_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, kEnabled, "enabled state");
  if (!node) return std::unexpected(node.error());
  return (*node)->enabled;
}

Result<Json> set_enabled_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, kEnabled, "enabled state");
  if (!node) return std::unexpected(node.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  (*node)->enabled = *enabled;
  menus::refresh_enabled(**node);
  return Json();
}

Result<Json> is_checked_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, {Kind::check}, "checked state");
  if (!node) return std::unexpected(node.error());
  return (*node)->checked;
}

Result<Json> set_checked_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, {Kind::check}, "checked state");
  if (!node) return std::unexpected(node.error());
  auto checked = args.boolean("checked");
  if (!checked) return std::unexpected(checked.error());
  (*node)->checked = *checked;
  // The node is the state that counts and the widgets are brought in line with it, so a node shown
  // in two places changes in both.
  menus::refresh_checked(**node);
  return Json();
}

Result<Json> set_accelerator_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, kShortcut, "accelerator");
  if (!node) return std::unexpected(node.error());
  auto accelerator = args.optional_text("accelerator");
  if (!accelerator) return std::unexpected(accelerator.error());
  // Missing and empty both clear the shortcut; anything else must parse before the node is
  // touched.
  if (*accelerator && !(*accelerator)->empty()) {
    if (auto parsed = menus::parse_accelerator(**accelerator); !parsed) return args.invalid(parsed.error().message);
  }
  (*node)->accelerator = accelerator->value_or("");
  menus::refresh_accelerator(**node);
  return Json();
}

Result<Json> set_icon_command(Menus& m, const CommandArgs& args) {
  auto node = with_kinds(m, args, {Kind::icon}, "icon");
  if (!node) return std::unexpected(node.error());
  // Leaving out the icon removes the present one. A given icon is copied into the node, so closing
  // its resource id later does not change the item.
  if (const Json* icon = args.find("icon")) {
    auto image = plugins::images::image_from(m.table, *icon, args.command() + ": icon");
    if (!image) return std::unexpected(image.error());
    (*node)->icon = std::move(*image);
  } else {
    (*node)->icon.reset();
  }
  menus::refresh_icon(**node);
  return Json();
}

}  // namespace

// The text after "|" is given again as the command's name, so rename both together. Bodies that
// need the App or the call are passed directly, and the others go through `simple`.
void register_menu_plugin(PluginRegistry& registry) {
  registry.add("plugin:menu|new", menu_command("new", simple(new_command)));
  registry.add("plugin:menu|append", menu_command("append", adding(Where::end)));
  registry.add("plugin:menu|prepend", menu_command("prepend", adding(Where::start)));
  registry.add("plugin:menu|insert", menu_command("insert", adding(Where::at)));
  registry.add("plugin:menu|remove", menu_command("remove", simple(remove_command)));
  registry.add("plugin:menu|remove_at", menu_command("remove_at", simple(remove_at_command)));
  registry.add("plugin:menu|items", menu_command("items", simple(items_command)));
  registry.add("plugin:menu|get", menu_command("get", simple(get_command)));
  registry.add("plugin:menu|popup", menu_command("popup", popup_command));
  registry.add("plugin:menu|create_default",
               menu_command("create_default", [](Menus& m, App& app, const Invoke&, const CommandArgs&) {
                 return create_default_command(m, app);
               }));
  registry.add("plugin:menu|set_as_app_menu", menu_command("set_as_app_menu", set_as_app_menu_command));
  registry.add("plugin:menu|set_as_window_menu", menu_command("set_as_window_menu", set_as_window_menu_command));
  registry.add("plugin:menu|text", menu_command("text", simple(text_command)));
  registry.add("plugin:menu|set_text", menu_command("set_text", simple(set_text_command)));
  registry.add("plugin:menu|is_enabled", menu_command("is_enabled", simple(is_enabled_command)));
  registry.add("plugin:menu|set_enabled", menu_command("set_enabled", simple(set_enabled_command)));
  registry.add("plugin:menu|is_checked", menu_command("is_checked", simple(is_checked_command)));
  registry.add("plugin:menu|set_checked", menu_command("set_checked", simple(set_checked_command)));
  registry.add("plugin:menu|set_accelerator", menu_command("set_accelerator", simple(set_accelerator_command)));
  registry.add("plugin:menu|set_icon", menu_command("set_icon", simple(set_icon_command)));
}

}  // namespace vorlix::shell
