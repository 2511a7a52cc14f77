#pragma once
// Menus the page builds: a tree of nodes kept in the App's resource table, shown through
// GTK widgets built from it. A node may be shown in several places at once (a
// window's menu bar, a tray, a popup); every widget built from it follows its later
// changes, and choosing an item sends the "menu-event" event (the item's id) to
// every window. Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../plugin_tables.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/app.h"

namespace vorlix::shell::plugins::menus {

inline constexpr char kMenuEvent[] = "menu-event";

enum class Kind { menu, submenu, item, predefined, check, icon };

std::optional<Kind> kind_from(std::string_view name);
std::string_view kind_name(Kind kind);

struct MenuNode {
  Kind kind = Kind::item;
  std::string id;
  detail::ResourceTable::Rid rid = 0;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // as the page wrote it ("CmdOrCtrl+Shift+S"); empty for none
  std::optional<Icon> icon;
  std::string predefined;                        // the predefined item's name ("Copy", "Separator", ...)
  json::Json about;                              // the About item's details (name, version, ...)
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu only

  // The live widgets showing this node: menu items, and the menus or menu bars
  // that list this node's items. Widgets take themselves off when destroyed.
  std::vector<GtkWidget*> widgets;
  std::vector<GtkWidget*> shells;
};

// The node an [rid, kind] pair names in `table`; `what` names the argument in error
// texts.
Result<std::shared_ptr<MenuNode>> node_from(const detail::ResourceTable& table, const json::Json& pair,
                                            std::string_view what);

// [rid, kind] for a node, giving it a fresh resource id when the page closed its old one.
json::Json pair_of(detail::ResourceTable& table, const std::shared_ptr<MenuNode>& node);

// A new GtkMenu (floating) listing the items of a Menu or Submenu node, following
// its changes. Chosen items send their events through `app`.
GtkWidget* build_menu(const std::shared_ptr<MenuNode>& node, App& app);

}  // namespace vorlix::shell::plugins::menus
