#pragma once
// A Window made of a GtkWindow holding one WebKitWebView. GTK works in logical pixels;
// everything crossing this class's surface is physical (logical × scale factor).
// Every call asserts that it runs on the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "vorlix/shell/context.h"
#include "vorlix/shell/ipc.h"
#include "vorlix/shell/window.h"

namespace vorlix::shell::detail {

// How a window reaches the app that owns it.
struct WindowHooks {
  std::function<void(Window&, const WindowEvent&)> on_event;  // after the window's own listeners
  std::function<void(const std::string& label)> on_destroyed;
  CallHandler on_invoke;
};

struct WindowOptions {
  WebKitWebContext* web_context = nullptr;
  std::optional<Icon> icon;
  bool devtools = true;
  bool automation = false;  // the view can be driven by an automation session
};

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  // Creates and realizes the window (so monitor queries answer before it is shown),
  // starts loading its page and shows it when the config asks.
  static Result<std::shared_ptr<GtkWindowImpl>> create(const WindowConfig& config, const WindowOptions& options,
                                                       WindowHooks hooks);
  ~GtkWindowImpl() override;

  // Destroys the window without a close request.
  void destroy();

  // The widgets behind it, for the App's core; null once destroyed.
  GtkWindow* native() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* view() const { return view_; }

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_fullscreen() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_min_inner_size(PhysicalSize size) override;
  Status set_inner_size(PhysicalSize size) override;
  Status set_outer_position(PhysicalPosition position) override;
  void on_event(std::function<void(const WindowEvent&)> listener) override;
  Status open_devtools() override;
  Status emit(std::string_view event, const json::Json& payload) override;
  std::string url() const override;
  Status navigate(std::string_view url) override;
  Status close() override;
  Status minimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_always_on_top(bool on_top) override;
  Status set_decorations(bool decorated) override;
  Status set_title(std::string_view title) override;
  Status start_dragging() override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_decorated() const override;
  Result<bool> is_resizable() const override;
  Result<bool> is_closable() const override;
  Result<bool> is_enabled() const override;
  Result<bool> is_always_on_top() const override;
  Result<std::string> title() const override;
  Result<Theme> theme() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<PhysicalPosition> cursor_position() const override;

 private:
  GtkWindowImpl(std::string label, bool devtools, WindowHooks hooks);

  // Asserts that `where` runs on the main thread; false once the window is destroyed.
  bool usable(const char* where) const;
  std::unexpected<Error> closed() const;
  int scale() const;
  GdkWindowState state() const;
  void dispatch(const WindowEvent& event);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

  std::string label_;
  bool devtools_;
  WindowHooks hooks_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::vector<std::function<void(const WindowEvent&)>> listeners_;
  std::optional<GdkRectangle> last_configure_;
  // What was last asked for, until the window manager reports otherwise. Without one
  // (as under Xvfb) the server never reports these states of a mapped window, and
  // GTK keeps no readable record of the request.
  bool minimized_ = false;
  bool on_top_ = false;
};

}  // namespace vorlix::shell::detail
