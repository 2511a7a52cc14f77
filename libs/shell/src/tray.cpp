#include "tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <system_error>

#include "icon.h"

namespace vorlix::shell::detail {
namespace {

constexpr char kItemId[] = "vorlix-tray-item-id";
constexpr char kGenericIcon[] = "application-x-executable";

// Icon theme names are file stems; keep them to plain characters.
std::string icon_stem(const std::string& id) {
  std::string stem = id.empty() ? "tray" : id;
  std::ranges::replace_if(
      stem, [](char c) { return !g_ascii_isalnum(c) && c != '-' && c != '_'; }, '_');
  return stem + "-icon";
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const TrayConfig& config, const std::optional<Icon>& fallback_icon,
                                           OnMenu on_menu) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->on_menu_ = std::move(on_menu);

  const Icon* icon = !config.icon.rgba.empty() ? &config.icon : (fallback_icon ? &*fallback_icon : nullptr);
  std::string icon_name = kGenericIcon;
  if (icon) {
    // The indicator takes icons by theme name, so the image goes into a private
    // directory that serves as the indicator's theme path.
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("vorlix-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string message = std::string("tray: cannot create the icon directory: ") + error->message;
      g_error_free(error);
      return fail(std::move(message));
    }
    tray->icon_dir_ = dir;
    g_free(dir);
    icon_name = icon_stem(config.id);
    if (auto written = write_png(*icon, tray->icon_dir_ / (icon_name + ".png")); !written) {
      return fail("tray " + written.error().message);
    }
  }

  const std::string id = config.id.empty() ? "vorlix-tray" : config.id;
  tray->indicator_ = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator_ == nullptr) return fail("tray: the indicator could not be created");
  if (!tray->icon_dir_.empty()) {
    app_indicator_set_icon_theme_path(tray->indicator_, tray->icon_dir_.c_str());
    app_indicator_set_icon_full(tray->indicator_, icon_name.c_str(), config.tooltip.c_str());
  }
  app_indicator_set_title(tray->indicator_, config.tooltip.c_str());

  tray->menu_ = gtk_menu_new();
  g_object_ref_sink(tray->menu_);
  for (const auto& item : config.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_object_set_data_full(G_OBJECT(entry), kItemId, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), entry);
  }
  gtk_widget_show_all(tray->menu_);
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_dir_.empty()) {
    std::error_code ignored;  // a leftover temporary icon harms nobody
    std::filesystem::remove_all(icon_dir_, ignored);
  }
}

void Tray::on_activate(GtkWidget* item, gpointer self) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  auto* tray = static_cast<Tray*>(self);
  if (id && tray->on_menu_) tray->on_menu_(id);
}

}  // namespace vorlix::shell::detail
