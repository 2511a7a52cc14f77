#pragma once
// The tray icon as an Ayatana AppIndicator: an icon file, a title and a menu. The
// desktop's tray host shows it; without a host the indicator exists unseen.

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorlix/error/error.h"
#include "vorlix/shell/app.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace vorlix::shell::detail {

class Tray {
 public:
  using OnMenu = std::function<void(const std::string& id)>;

  // `fallback_icon` stands in when the config has no icon; `on_menu` runs on the main
  // thread when an item is chosen.
  static Result<std::unique_ptr<Tray>> create(const TrayConfig& config, const std::optional<Icon>& fallback_icon,
                                              OnMenu on_menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  static void on_activate(GtkWidget* item, gpointer self);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::filesystem::path icon_dir_;
  OnMenu on_menu_;
};

}  // namespace vorlix::shell::detail
