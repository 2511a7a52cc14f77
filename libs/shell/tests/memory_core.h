#pragma once
// The shell core of a test's app held in memory: no GTK windows behind its windows,
// no trays, and plugin tables of its own (cleared when the app goes).

#include <memory>
#include <string>

#include "core.h"
#include "tray.h"

namespace vorlix::shell::testing {

class MemoryCore : public detail::Core {
 public:
  GtkWindow* native_window(const Window&) override { return nullptr; }
  WebKitWebView* web_view(const Window&) override { return nullptr; }
  std::shared_ptr<Window> window_of(GtkWindow*) override { return nullptr; }
  Result<std::unique_ptr<detail::Tray>> make_tray(const std::string&) override { return fail("no tray in memory"); }
  detail::PluginTables& plugin_tables() override { return tables_; }

 private:
  detail::PluginTables tables_;
};

}  // namespace vorlix::shell::testing
