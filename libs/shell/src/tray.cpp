/*
 * Wraps an AppIndicator whose picture must exist as a file on disk. create builds on create_bare,
 * then adds icon, title and menu through the same setters that callers can use later. write_icon
 * is the shared path for new pictures: set_icon calls it with a new image and set_icon_dir calls
 * it again to move the current one. The object owns the current icon file, and the directory too
 * if it made it. Menu entries hold a raw pointer to the Tray, so the destructor destroys the menu.
 */
#include "tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "icon.h"

namespace vorlix::shell::detail {
namespace {

// The key under which a menu entry carries its configured id, set in create and read back in
// on_activate.
constexpr char kItemId[] = "vorlix-tray-item-id";
constexpr char kGenericIcon[] = "application-x-executable";

// Icon theme names are file stems; keep them to plain characters.
std::string icon_stem(const std::string& id) {
  // "my.app" becomes "my_app-icon" and an empty id "tray-icon". Replacing slashes also keeps the
  // name inside the icon directory.
  std::string stem = id.empty() ? "tray" : id;
  std::ranges::replace_if(
      stem, [](char c) { return !g_ascii_isalnum(c) && c != '-' && c != '_'; }, '_');
  return stem + "-icon";
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create_bare(const std::string& id) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->id_ = id.empty() ? "vorlix-tray" : id;
  tray->indicator_ = GObjectPtr<AppIndicator>::adopt(
      app_indicator_new(tray->id_.c_str(), kGenericIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!tray->indicator_) return fail("tray: the indicator could not be created");
  // Installs an empty menu before the indicator turns active, so that it is not shown without one.
  tray->set_menu(nullptr);
  app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Result<std::unique_ptr<Tray>> Tray::create(const TrayConfig& config, const std::optional<Icon>& fallback_icon,
                                           OnMenu on_menu) {
  auto made = create_bare(config.id);
  if (!made) return made;
  Tray& tray = **made;
  tray.on_menu_ = std::move(on_menu);

  // The configured icon wins, then the fallback; with neither, null makes set_icon use the generic
  // one.
  const Icon* icon = !config.icon.rgba.empty() ? &config.icon : (fallback_icon ? &*fallback_icon : nullptr);
  if (auto shown = tray.set_icon(icon, config.tooltip); !shown) return std::unexpected(shown.error());
  tray.set_title(config.tooltip);

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : config.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The entry owns this copy of the id and frees it with g_free, so config need not outlive the
    // call.
    g_object_set_data_full(G_OBJECT(entry), kItemId, g_strdup(item.id.c_str()), g_free);
    // The pointer stays valid when the unique_ptr is moved to the caller, because the Tray itself
    // remains at its heap address.
    g_signal_connect(entry, "activate", G_CALLBACK(on_activate), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  tray.set_menu(menu);
  return made;
}

Tray::~Tray() {
  if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  if (menu_) gtk_widget_destroy(menu_.get());
  std::error_code ignored;  // a leftover temporary icon harms nobody
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ignored);
  if (own_icon_dir_) std::filesystem::remove_all(icon_dir_, ignored);
}

Status Tray::set_icon(const Icon* icon, const std::string& description) {
  // Stored before write_icon runs, which passes it to the indicator along with the file.
  icon_description_ = description;
  if (icon == nullptr) {
    // Forgets the image, so a later set_icon_dir does not bring back a picture that was taken
    // away.
    icon_.reset();
    std::error_code ignored;
    if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ignored);
    icon_file_.clear();
    app_indicator_set_icon_full(indicator_.get(), kGenericIcon, description.c_str());
    return {};
  }
  if (auto written = write_icon(*icon); !written) return written;
  // Kept only after a successful write, so set_icon_dir has the pixels to write again elsewhere.
  icon_ = *icon;
  return {};
}

// The image goes into a file of its own and the indicator gets its absolute path, which
// tray hosts and the indicator's own status-icon fallback load directly; each picture
// gets a new name, as tray hosts keep icons by name. No icon theme path is set: with one,
// the library's fallback (used when no tray host is running) reads past the end of
// GTK's search-path list.
Status Tray::write_icon(const Icon& icon) {
  // The temporary directory is made on the first picture, unless set_icon_dir has already chosen
  // one. A tray that stays with the generic icon creates none.
  if (icon_dir_.empty()) {
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("vorlix-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string message = std::string("tray: cannot create the icon directory: ") + error->message;
      g_error_free(error);
      return fail(std::move(message));
    }
    icon_dir_ = dir;
    own_icon_dir_ = true;
    g_free(dir);
  }
  // With the id "vorlix-tray" the first picture is vorlix-tray-icon-1.png and the next
  // vorlix-tray-icon-2.png.
  const std::string name = icon_stem(id_) + "-" + std::to_string(++icon_serial_);
  const std::filesystem::path file = icon_dir_ / (name + ".png");
  if (auto written = write_png(icon, file); !written) return fail("tray " + written.error().message);
  app_indicator_set_icon_full(indicator_.get(), file.c_str(), icon_description_.c_str());
  std::error_code ignored;
  // The old file goes only after the new one is written and the indicator points to it, so a
  // failed write leaves the old picture in place.
  if (!icon_file_.empty() && icon_file_ != file) std::filesystem::remove(icon_file_, ignored);
  icon_file_ = file;
  return {};
}

void Tray::set_menu(GtkWidget* menu) {
  auto held = GObjectPtr<GtkWidget>::sink(menu ? menu : gtk_menu_new());
  app_indicator_set_menu(indicator_.get(), GTK_MENU(held.get()));
  if (menu_) gtk_widget_destroy(menu_.get());
  menu_ = std::move(held);
}

void Tray::set_title(const std::string& title) { app_indicator_set_title(indicator_.get(), title.c_str()); }

void Tray::set_label(const std::string& label) {
  // The second argument is the guide, the text a host may use to reserve width; passing the label
  // itself reserves just what it needs.
  app_indicator_set_label(indicator_.get(), label.c_str(), label.c_str());
}

void Tray::set_visible(bool visible) {
  app_indicator_set_status(indicator_.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

Status Tray::set_icon_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return fail("tray: cannot create the icon directory " + dir.string() + ": " + os_error_text(error.value()));
  }
  // Switched before the write because write_icon reads icon_dir_. If the write fails, both old
  // values are put back and the tray goes on as before.
  const auto old_dir = std::exchange(icon_dir_, dir);
  const bool old_own = std::exchange(own_icon_dir_, false);
  if (icon_) {
    if (auto written = write_icon(*icon_); !written) {
      icon_dir_ = old_dir;
      own_icon_dir_ = old_own;
      return written;
    }
  }
  // Only a directory the tray made itself is deleted; one given by a caller stays.
  if (old_own && old_dir != dir) std::filesystem::remove_all(old_dir, error);
  return {};
}

void Tray::on_activate(GtkWidget* item, gpointer self) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  auto* tray = static_cast<Tray*>(self);
  if (id && tray->on_menu_) tray->on_menu_(id);
}

}  // namespace vorlix::shell::detail
