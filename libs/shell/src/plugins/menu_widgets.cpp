// The GTK widgets that show menus: menu bars, menus and items built from the nodes
// the page makes, each following its node's later changes, and the actions of the
// predefined items.

#include "menu_widgets.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

#include "../core.h"
#include "../gobject_ptr.h"
#include "../icon.h"
#include "accelerator.h"

namespace vorlix::shell::plugins::menus {
namespace {

using json::Json;

constexpr std::pair<Kind, std::string_view> kKindNames[] = {
    {Kind::menu, "Menu"},   {Kind::submenu, "Submenu"}, {Kind::item, "MenuItem"}, {Kind::predefined, "Predefined"},
    {Kind::check, "Check"}, {Kind::icon, "Icon"},
};

// The predefined items this platform shows, with their default text and shortcut.
// The rest (Services, Hide Others, Show All, Bring All to Front) are macOS menu
// entries: they are accepted and kept, but show nothing here.
constexpr Predefined kPredefined[] = {
    {"Separator", "", ""},
    {"Copy", "Copy", "Ctrl+C"},
    {"Cut", "Cut", "Ctrl+X"},
    {"Paste", "Paste", "Ctrl+V"},
    {"SelectAll", "Select All", "Ctrl+A"},
    {"Undo", "Undo", "Ctrl+Z"},
    {"Redo", "Redo", "Ctrl+Shift+Z"},
    {"Minimize", "Minimize", ""},
    {"Maximize", "Maximize", ""},
    {"Fullscreen", "Toggle Full Screen", "F11"},
    {"Hide", "Hide", ""},
    {"CloseWindow", "Close Window", "Ctrl+W"},
    {"Quit", "Quit", "Ctrl+Q"},
    {"About", "About", ""},
    {"Services", "Services", "", false},
    {"HideOthers", "Hide Others", "", false},
    {"ShowAll", "Show All", "", false},
    {"BringAllToFront", "Bring All to Front", "", false},
};

}  // namespace

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run; an unlisted name gives null.
const Predefined* predefined_named(std::string_view name) {
  auto it = std::ranges::find(kPredefined, name, &Predefined::name);
  return it == std::end(kPredefined) ? nullptr : &*it;
}

// weak_from_this() is empty when no shared_ptr owns the App, so tracked_ records whether alive_
// could ever tell that the App has gone. tracked_ reads alive_, so alive_ must stay declared
// before it in the class.
AppHandle::AppHandle(App& app) : raw_(&app), alive_(app.weak_from_this()), tracked_(!alive_.expired()) {}

namespace {

// Edit shortcuts belong to the web view, which handles them itself; their items only
// show them rather than take them from it.
bool binds_shortcut(const MenuNode& node) {
  // Items the page defines always bind their shortcut. Among the predefined ones only window and
  // application actions do, so Copy shows Ctrl+C but adds nothing to the window's shortcut group.
  if (node.kind != Kind::predefined) return true;
  return node.predefined == "CloseWindow" || node.predefined == "Quit" || node.predefined == "Fullscreen";
}

// What a built widget knows about where it came from.
struct Link {
  // Weak, so a widget still on screen does not keep its node alive; whoever uses it must lock it
  // and cope with null.
  std::weak_ptr<MenuNode> node;
  AppHandle app;
  detail::GObjectPtr<GtkAccelGroup> accel;  // the window's shortcut group, for menu bars
  // The shortcut now registered in accel, kept because removing it needs the same key and
  // modifiers. Empty when nothing is registered.
  std::optional<Accelerator> bound;
  // Null for separators and for the menus and bars themselves.
  GtkWidget* label = nullptr;  // the item's text label
  GtkWidget* image = nullptr;  // Icon items
  // Tells which of the node's lists holds the widget: shells for a menu or bar, widgets for an
  // item. A submenu node has entries in both.
  bool shell = false;
};

constexpr char kLinkKey[] = "vorlix-menu-link";

Link* link_of(GtkWidget* widget) { return static_cast<Link*>(g_object_get_data(G_OBJECT(widget), kLinkKey)); }

// The node lists raw widget pointers, so each must leave its list when the widget is destroyed, or
// a later refresh would touch freed memory. The Link is still there at this point, since object
// data is released only when the widget is finalized.
void on_destroy(GtkWidget* widget, gpointer) {
  Link* link = link_of(widget);
  if (link == nullptr) return;
  if (auto node = link->node.lock()) {
    std::erase(link->shell ? node->shells : node->widgets, widget);
  }
}

// Ties widget and node both ways: the widget owns the Link, and the node lists the widget. The
// refresh functions use link_of() on listed widgets without a null check, so widgets must enter
// those lists only through here.
Link* attach_link(GtkWidget* widget, const std::shared_ptr<MenuNode>& node, const AppHandle& app, GtkAccelGroup* accel,
                  bool shell) {
  auto* link = new Link{node, app, detail::GObjectPtr<GtkAccelGroup>::share(accel)};
  link->shell = shell;
  g_object_set_data_full(G_OBJECT(widget), kLinkKey, link, [](gpointer data) { delete static_cast<Link*>(data); });
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), nullptr);
  (shell ? node->shells : node->widgets).push_back(widget);
  return link;
}

// Gives a 16 by 16 image, or null if the icon cannot be converted. Scaling ignores the
// proportions: a 64 by 32 icon is squeezed to 16 by 16. The scaled pixbuf is a new reference,
// hence adopt.
detail::GObjectPtr<GdkPixbuf> menu_pixbuf(const Icon& icon) {
  auto pixbuf = detail::pixbuf_from(icon);
  if (!pixbuf) return {};
  if (icon.width == 16 && icon.height == 16) return std::move(*pixbuf);
  return detail::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pixbuf->get(), 16, 16, GDK_INTERP_BILINEAR));
}

// Items without an image widget are left alone, so this can be called for a widget of any kind. A
// missing or unconvertible icon empties the image rather than leaving the old one.
void show_icon(Link& link, const std::optional<Icon>& icon) {
  if (link.image == nullptr) return;
  if (const auto pixbuf = icon ? menu_pixbuf(*icon) : detail::GObjectPtr<GdkPixbuf>()) {
    gtk_image_set_from_pixbuf(GTK_IMAGE(link.image), pixbuf.get());
  } else {
    gtk_image_clear(GTK_IMAGE(link.image));
  }
}

// Showing a shortcut and binding it are separate steps: the label gets the text whenever it can,
// while the binding also needs a shortcut group and a node that binds_shortcut() accepts. The old
// binding goes first, otherwise both the old and the new keys would activate the item.
void show_accelerator(GtkWidget* widget, Link& link, const MenuNode& node) {
  if (link.bound && link.accel) {
    gtk_widget_remove_accelerator(widget, link.accel.get(), link.bound->key, link.bound->modifiers);
  }
  link.bound.reset();
  // No text is a valid state meaning no shortcut; it skips the parser and clears what the label
  // showed.
  auto parsed = node.accelerator.empty() ? Result<Accelerator>(Accelerator{}) : parse_accelerator(node.accelerator);
  if (!parsed) parsed = Accelerator{};  // checked when it was set
  if (link.label && GTK_IS_ACCEL_LABEL(link.label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(link.label), parsed->key, parsed->modifiers);
  }
  if (parsed->key != 0 && link.accel && binds_shortcut(node)) {
    gtk_widget_add_accelerator(widget, "activate", link.accel.get(), parsed->key, parsed->modifiers, GTK_ACCEL_VISIBLE);
    link.bound = *parsed;
  }
}

// ---- the window a chosen item acts on, and the predefined actions ----

GtkWindow* owning_window(GtkWidget* widget) {
  // Climbs from the chosen item to its window. A menu pops up in a window of its own, so at a
  // GtkMenu the climb jumps to the widget the menu is attached to: item, menu, the bar's item,
  // bar, then the top-level window. A menu attached to nothing ends the climb with null.
  GtkWidget* at = widget;
  while (at != nullptr) {
    if (GTK_IS_MENU(at)) {
      at = gtk_menu_get_attach_widget(GTK_MENU(at));
    } else if (GTK_IS_WINDOW(at)) {
      return gtk_window_get_window_type(GTK_WINDOW(at)) == GTK_WINDOW_TOPLEVEL ? GTK_WINDOW(at) : nullptr;
    } else {
      at = gtk_widget_get_parent(at);
    }
  }
  return nullptr;
}

// For menus that belong to no window (a tray's): the focused app window, else the first.
GtkWindow* active_window(App* app, detail::Core* core) {
  if (app == nullptr || core == nullptr) return nullptr;
  GtkWindow* first = nullptr;
  for (const auto& window : app->windows()) {
    GtkWindow* gtk = core->native_window(*window);
    if (gtk && gtk_window_is_active(gtk)) return gtk;
    if (!first) first = gtk;
  }
  return first;
}

void show_about(const MenuNode& node, GtkWindow* parent, App* app) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  // Reads one optional string. If the node's about value is not an object, or the entry is missing
  // or not a string, the result is empty and the caller's fallback or omission applies.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = node.about.is_object() ? node.about.find(key) : node.about.end();
    if (it == node.about.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string name = text("name").value_or(app ? app->context().product_name : "");
  const std::string version = text("version").value_or(app ? app->context().version : "");
  gtk_about_dialog_set_program_name(about, name.c_str());
  gtk_about_dialog_set_version(about, version.c_str());
  if (auto value = text("copyright")) gtk_about_dialog_set_copyright(about, value->c_str());
  if (auto value = text("comments")) gtk_about_dialog_set_comments(about, value->c_str());
  if (auto value = text("website")) gtk_about_dialog_set_website(about, value->c_str());
  if (auto value = text("license")) gtk_about_dialog_set_license(about, value->c_str());
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // Showing the dialog does not wait for an answer, so it destroys itself on whatever response
  // comes.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// The web view of the app window `window` shows; null for other windows.
WebKitWebView* web_view_of(GtkWindow* window, detail::Core* core) {
  if (core == nullptr) return nullptr;
  auto shown = core->window_of(window);
  return shown ? core->web_view(*shown) : nullptr;
}

void run_predefined(const MenuNode& node, GtkWidget* widget, App* app) {
  detail::Core* core = app ? detail::Core::of(*app) : nullptr;
  GtkWindow* window = owning_window(widget);
  // Quit and About come before the null check below because they work without a window; the other
  // actions need one.
  if (window == nullptr) window = active_window(app, core);
  const std::string& name = node.predefined;
  if (name == "Quit") {
    if (app) app->exit(0);
    return;
  }
  if (name == "About") return show_about(node, window, app);
  if (window == nullptr) return;
  // Editing actions run as commands in the web view of the chosen window, so they apply to
  // whatever is focused or selected in its page. A window without a web view ignores them.
  static const std::pair<std::string_view, const char*> kEditing[] = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
  };
  for (const auto& [edit, command] : kEditing) {
    if (name != edit) continue;
    if (WebKitWebView* view = web_view_of(window, core)) webkit_web_view_execute_editing_command(view, command);
    return;
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow yet; its state then counts as empty, so
  // Fullscreen would turn full screen on.
  const GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState(0);
  if (name == "Minimize") {
    gtk_window_iconify(window);
  } else if (name == "Maximize") {
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  } else if (name == "Fullscreen") {
    (state & GDK_WINDOW_STATE_FULLSCREEN) ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
  } else if (name == "Hide") {
    gtk_widget_hide(GTK_WIDGET(window));
  } else if (name == "CloseWindow") {
    // Asks the window to close as its close button would, so its delete-event handlers still run
    // and may refuse.
    gtk_window_close(window);
  }
}

// Runs when an item is chosen by pointer, key or shortcut. Locking the node keeps it alive to the
// end of the handler, even if the action destroys the widget. Predefined items act here and emit
// no menu event.
void on_activate(GtkWidget* widget, gpointer) {
  Link* link = link_of(widget);
  auto node = link ? link->node.lock() : nullptr;
  if (!node) return;
  App* app = link->app.get();
  if (node->kind == Kind::predefined) return run_predefined(*node, widget, app);
  if (node->kind == Kind::check) {
    // GTK flips the check mark before connected handlers run, so this reads the new state. With
    // the item shown in two windows, choosing it in one updates the node, then the other window's
    // widget, and still emits a single event.
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    // The other places showing this item follow; setting them activates them too,
    // which must not count as a choice.
    for (GtkWidget* other : std::vector(node->widgets)) {
      if (other == widget) continue;
      g_signal_handlers_block_by_func(other, reinterpret_cast<gpointer>(on_activate), nullptr);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(other), node->checked);
      g_signal_handlers_unblock_by_func(other, reinterpret_cast<gpointer>(on_activate), nullptr);
    }
  }
  if (app) (void)app->emit_all(kMenuEvent, node->id);
}

// ---- building widgets from nodes ----

GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, const AppHandle& app, GtkAccelGroup* accel) {
  // Null means the node shows nothing here, and fill_shell() skips it. Otherwise the widget comes
  // back linked to its node and made visible, but not yet in a menu.
  GtkWidget* widget = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* image = nullptr;
  switch (node->kind) {
    case Kind::menu: return nullptr;  // never an item
    case Kind::predefined: {
      const Predefined* predefined = predefined_named(node->predefined);
      if (predefined == nullptr || !predefined->shown) return nullptr;
      if (node->predefined == "Separator") {
        widget = gtk_separator_menu_item_new();
        // A separator has no label, shortcut or action, so it leaves before those steps. It still
        // needs the link, so that its destruction removes it from the node's list.
        attach_link(widget, node, app, accel, false);
        gtk_widget_show(widget);
        return widget;
      }
      widget = gtk_menu_item_new_with_label(node->text.c_str());
      break;
    }
    case Kind::item:
    case Kind::submenu: widget = gtk_menu_item_new_with_label(node->text.c_str()); break;
    case Kind::check:
      widget = gtk_check_menu_item_new_with_label(node->text.c_str());
      // Done before on_activate is connected further down, so giving the item its initial state
      // emits no menu event.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node->checked);
      break;
    case Kind::icon: {
      widget = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      image = gtk_image_new();
      label = gtk_accel_label_new(node->text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      // A hand-built row lacks the accelerator label that gtk_menu_item_new_with_label() supplies,
      // so the label is told which item's shortcut to show.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(widget), box);
      break;
    }
  }
  Link* link = attach_link(widget, node, app, accel, false);
  // For items made with a label, the direct child is that label. An Icon item's child is the box,
  // which is why its label was kept aside.
  link->label = label ? label : gtk_bin_get_child(GTK_BIN(widget));
  link->image = image;
  gtk_widget_set_sensitive(widget, node->enabled);
  if (node->kind == Kind::icon) show_icon(*link, node->icon);
  if (node->kind == Kind::submenu) {
    // The submenu's contents are built by recursion with the same app and shortcut group, so
    // nested shortcuts work in the same window. A node must therefore never contain itself,
    // directly or deeper. The item itself gets no activate handler: opening a submenu is not a
    // choice.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_shell(node, app, accel, false));
  } else {
    show_accelerator(widget, *link, *node);
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), nullptr);
  }
  gtk_widget_show_all(widget);
  return widget;
}

void fill_shell(GtkWidget* shell, const MenuNode& node, const AppHandle& app, GtkAccelGroup* accel) {
  for (const auto& item : node.items) {
    if (GtkWidget* widget = build_item(item, app, accel)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
  }
}

}  // namespace

// Builds a whole menu tree for one place on screen. The same node may be built many times, once
// per window for example; each call adds a shell to the node, and later changes reach them all.
GtkWidget* build_shell(const std::shared_ptr<MenuNode>& node, const AppHandle& app, GtkAccelGroup* accel, bool bar) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  attach_link(shell, node, app, accel, true);
  fill_shell(shell, *node, app, accel);
  gtk_widget_show(shell);
  return shell;
}

// The node's item list changed: every menu listing it is filled anew.
void refresh_items(MenuNode& node) {
  for (GtkWidget* shell : std::vector(node.shells)) {
    // The shell itself survives and only its children are replaced, so it stays where it is
    // attached. Its Link supplies the app and shortcut group it was built with, so the new items
    // bind in the same window as the old.
    Link* link = link_of(shell);
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    // The children come as a separate list, so destroying them does not disturb the walk. Each
    // destruction also takes the widget, and any submenu below it, off its node's lists before new
    // ones are added.
    for (GList* it = children; it != nullptr; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(children);
    fill_shell(shell, node, link->app, link->accel.get());
  }
}

void refresh_text(MenuNode& node) {
  for (GtkWidget* widget : node.widgets) {
    Link* link = link_of(widget);
    // Separators are listed too but have no label, hence the check.
    if (link->label && GTK_IS_LABEL(link->label)) gtk_label_set_text(GTK_LABEL(link->label), node.text.c_str());
  }
}

void refresh_enabled(MenuNode& node) {
  for (GtkWidget* widget : node.widgets) gtk_widget_set_sensitive(widget, node.enabled);
}

// Setting the state of a check item activates it when the state differs. on_activate is blocked
// meanwhile, or a change made by the program would be reported as the user's choice.
void refresh_checked(MenuNode& node) {
  for (GtkWidget* widget : node.widgets) {
    if (!GTK_IS_CHECK_MENU_ITEM(widget)) continue;
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_activate), nullptr);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node.checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_activate), nullptr);
  }
}

// Each widget is rebound in the group stored in its own Link, so every window showing the item
// gets the new shortcut.
void refresh_accelerator(MenuNode& node) {
  for (GtkWidget* widget : node.widgets) show_accelerator(widget, *link_of(widget), node);
}

void refresh_icon(MenuNode& node) {
  for (GtkWidget* widget : node.widgets) show_icon(*link_of(widget), node.icon);
}

std::optional<Kind> kind_from(std::string_view name) {
  auto it = std::ranges::find(kKindNames, name, &std::pair<Kind, std::string_view>::second);
  if (it == std::end(kKindNames)) return std::nullopt;
  return it->first;
}

std::string_view kind_name(Kind kind) {
  // The result of the search is used without a check, so every Kind needs a row in kKindNames; add
  // one along with any new Kind.
  return std::ranges::find(kKindNames, kind, &std::pair<Kind, std::string_view>::first)->second;
}

// Resolves a node reference sent by the page. The kind must agree with the node found: if id 7 is
// a Menu, [7, "Check"] fails with "resource id 7 is a Menu, not a Check". Callers can thus rely on
// the kind they were given.
Result<std::shared_ptr<MenuNode>> node_from(const detail::ResourceTable& table, const Json& pair,
                                            std::string_view what) {
  auto shape = [&] { return fail(std::string(what) + " must be [rid, kind], not " + json::describe_unexpected(pair)); };
  // The order matters: the elements are read only once the value is known to be an array of two. A
  // negative or fractional id fails here as well.
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_string()) return shape();
  const auto rid = pair[0].get<std::uint64_t>();
  const std::string kind_text = pair[1].get<std::string>();
  auto kind = kind_from(kind_text);
  if (!kind) return fail(std::string(what) + ": `" + kind_text + "` is not a menu kind");
  auto node = table.get<MenuNode>(pair[0]);
  if (!node) return fail(std::string(what) + ": resource id " + std::to_string(rid) + " is not a menu or menu item");
  if (node->kind != *kind) {
    return fail(std::string(what) + ": resource id " + std::to_string(rid) + " is a " +
                std::string(kind_name(node->kind)) + ", not a " + kind_text);
  }
  return node;
}

// The reverse of node_from(). The node is added to the table only if its rid does not already lead
// back to this very node, so repeated calls give the same id, and a node no longer in the table
// gets a new one.
Json pair_of(detail::ResourceTable& table, const std::shared_ptr<MenuNode>& node) {
  if (table.get<MenuNode>(node->rid) != node) node->rid = table.add(node);
  return Json::array({node->rid, kind_name(node->kind)});
}

// Builds a menu without a shortcut group: its items show their shortcuts but bind none.
GtkWidget* build_menu(const std::shared_ptr<MenuNode>& node, App& app) {
  return build_shell(node, AppHandle(app), nullptr, false);
}

}  // namespace vorlix::shell::plugins::menus
