#pragma once
// The GTK side of menus, as the menu plugin's commands use it: the predefined items
// this platform knows, menu bars built from a node, and the widgets already showing
// a node brought up to date after the page changed it. Main thread only.

#include <gtk/gtk.h>

#include <memory>
#include <string_view>

#include "menu.h"
#include "vorlix/shell/app.h"

namespace vorlix::shell::plugins::menus {

// A predefined item: its name, default text and shortcut. Those not `shown` are
// accepted and kept, but show nothing here.
struct Predefined {
  std::string_view name, text, accelerator;
  bool shown = true;
};

// The predefined item called `name`; null when there is none.
const Predefined* predefined_named(std::string_view name);

// The app a widget reports to. Widgets may outlive a run of the app, so an App
// owned by a shared_ptr (as every running one is) is held weakly; one that is not
// (tests' apps held in memory) is taken as living as long as its widgets.
class AppHandle {
 public:
  explicit AppHandle(App& app);
  App* get() const {
    if (tracked_ && alive_.expired()) return nullptr;
    return raw_;
  }

 private:
  App* raw_;
  std::weak_ptr<void> alive_;
  bool tracked_ = false;
};

// A new menu bar (`bar`) or GtkMenu listing the items of a Menu or Submenu node,
// following its changes. `accel`, when given, is the window's shortcut group, which
// the items' shortcuts are bound in.
GtkWidget* build_shell(const std::shared_ptr<MenuNode>& node, const AppHandle& app, GtkAccelGroup* accel, bool bar);

// After the page changed a node: every widget showing it follows.
void refresh_items(MenuNode& node);
void refresh_text(MenuNode& node);
void refresh_enabled(MenuNode& node);
void refresh_checked(MenuNode& node);
void refresh_accelerator(MenuNode& node);
void refresh_icon(MenuNode& node);

}  // namespace vorlix::shell::plugins::menus
