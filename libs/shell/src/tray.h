#pragma once
// The tray icon as an Ayatana AppIndicator: an icon file, a title and a menu. The
// desktop's tray host shows it; without a host the indicator exists unseen.

#include <glib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gobject_ptr.h"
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
  // An indicator with the generic icon and an empty menu, shown; the setters below
  // fill it in one by one.
  static Result<std::unique_ptr<Tray>> create_bare(const std::string& id);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows `icon`, or the generic application icon for null; `description` is what
  // screen readers say for it.
  Status set_icon(const Icon* icon, const std::string& description);
  // Shows `menu` (a GtkMenu; the tray holds a reference) for the icon; null shows an
  // empty menu.
  void set_menu(GtkWidget* menu);
  // The indicator's title, which tray hosts show as its name (some as a tooltip).
  void set_title(const std::string& title);
  // The text beside the icon, on the hosts that show one.
  void set_label(const std::string& label);
  void set_visible(bool visible);
  // Icon files are written to `dir` from now on (the current one at once), where
  // the tray host must be able to read them; the tray removes only its own files.
  Status set_icon_dir(const std::filesystem::path& dir);

 private:
  Tray() = default;
  static void on_activate(GtkWidget* item, gpointer self);
  Status write_icon(const Icon& icon);

  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  std::string id_;
  std::optional<Icon> icon_;
  std::string icon_description_;
  std::filesystem::path icon_dir_;
  bool own_icon_dir_ = false;  // made by the tray, removed with it
  std::filesystem::path icon_file_;
  unsigned icon_serial_ = 0;
  OnMenu on_menu_;
};

}  // namespace vorlix::shell::detail
