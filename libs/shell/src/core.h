#pragma once
// What the shell's plugins reach beyond the public App: the GTK widgets behind its
// windows, new tray icons, and the tables that live for one run of the App. The
// App that runs the program implements it; plugins find it from the App they are
// given, and never look at GTK's list of windows or at the App's own class.

#include <memory>
#include <string>
#include <typeindex>
#include <utility>

#include "plugin_tables.h"
#include "vorlix/error/error.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/window.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vorlix::shell::detail {

class Tray;

class Core {
 public:
  // The core of `app`; null for an App that has none.
  static Core* of(const App& app) { return app.state<Core>().get(); }

  // The toplevel GTK window showing `window`; null when it is closed or is not one
  // of this App's windows. Main thread only, as everything here.
  virtual GtkWindow* native_window(const Window& window) = 0;
  // The web view inside it; null likewise.
  virtual WebKitWebView* web_view(const Window& window) = 0;
  // The App's window that `native` shows; null for any other GTK window.
  virtual std::shared_ptr<Window> window_of(GtkWindow* native) = 0;

  // A tray icon of a plugin's (generic icon, empty menu, shown); fails once the App
  // is shutting down.
  virtual Result<std::unique_ptr<Tray>> make_tray(const std::string& id) = 0;

  // Cleared when the App shuts down.
  virtual PluginTables& plugin_tables() = 0;

 protected:
  ~Core() = default;

  // The managed-state entry through which `of` finds this core; an App that
  // implements Core adds it to its states. It does not keep the App alive.
  std::pair<std::type_index, std::shared_ptr<void>> state_entry() {
    return {std::type_index(typeid(Core)), std::shared_ptr<void>(std::shared_ptr<void>(), static_cast<Core*>(this))};
  }
};

}  // namespace vorlix::shell::detail
