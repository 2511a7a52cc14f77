/*
 * Implements the app's window as a GTK toplevel holding one WebKit view, with a Bridge for the
 * page's messages. create builds the widgets, wires their signals to static handlers and starts
 * the page load; those handlers turn GTK signals into WindowEvents, which dispatch gives to the
 * listeners and then to the app's hook. Sizes and positions cross the interface in physical pixels
 * and are converted with the window's whole-number scale factor. A null window_ means closed:
 * on_destroy clears it, and calls such as show then fail instead of touching a dead widget.
 */
#include "gtk_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "icon.h"
#include "monitor.h"
#include "vorlix/shell/main_thread.h"

namespace vorlix::shell::detail {
namespace {

// Negative points count as zero before the cast to unsigned: 800 points at scale 2 give 1600
// pixels, -5 gives 0.
std::uint32_t physical(int points, int scale) { return static_cast<std::uint32_t>(std::max(points, 0) * scale); }

// Rounds to the nearest point, halves away from zero: 801 pixels at scale 2 become 401 points,
// which read back as 802 pixels.
int logical(std::uint32_t pixels, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(pixels) / scale));
}

// The signed overload serves positions, which can lie left of or above the origin: -101 pixels at
// scale 2 become -51 points.
int logical(std::int32_t pixels, int scale) {
  return static_cast<int>(std::lround(static_cast<double>(pixels) / scale));
}

// Leading slashes are dropped, so "index.html" and "//index.html" give the same address; an empty
// page gives the root of the app origin.
std::string page_url(const std::string& page) {
  std::string_view path = page;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

// Must run before the window is realized, because the visual is fixed when its GdkWindow is
// created.
void make_transparent(GtkWidget* window, WebKitWebView* view) {
  // Without a compositor there is no RGBA visual; the window is then simply opaque.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  // Keeps GTK from painting the theme's background, which would otherwise show through the clear
  // page.
  gtk_widget_set_app_paintable(window, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// The monitor with its whole geometry beside the work area.
Monitor described(GdkMonitor* monitor) {
  // GDK gives the geometry in points, so each value is multiplied by the monitor's own scale: an x
  // of 1920 at scale 2 becomes 3840.
  Monitor out = monitor_from(monitor);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  out.origin = {geometry.x * scale, geometry.y * scale};
  out.size = {physical(geometry.width, scale), physical(geometry.height, scale)};
  return out;
}

// The primary monitor, or the first one when none is marked primary (as under Xvfb).
GdkMonitor* primary_of(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(std::string label, bool devtools, WindowHooks hooks)
    : label_(std::move(label)), devtools_(devtools), hooks_(std::move(hooks)) {}

// The icon is converted first, so a bad one fails before any widget exists. The object is held by
// a shared_ptr from the start, because the bridge is given a weak reference to it and on_destroy
// calls shared_from_this.
Result<std::shared_ptr<GtkWindowImpl>> GtkWindowImpl::create(const WindowConfig& config, const WindowOptions& options,
                                                             WindowHooks hooks) {
  assert_main_thread("Window::create");
  GObjectPtr<GdkPixbuf> icon;
  if (options.icon) {
    auto pixbuf = pixbuf_from(*options.icon);
    if (!pixbuf) return fail("window " + config.label + ": " + pixbuf.error().message);
    icon = std::move(*pixbuf);
  }
  std::shared_ptr<GtkWindowImpl> self(new GtkWindowImpl(config.label, options.devtools, hooks));

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  self->window_ = GTK_WIDGET(window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_window_set_resizable(window, config.resizable);
  if (icon) gtk_window_set_icon(window, icon.get());

  const auto manager = Bridge::new_content_manager();
  // The context, content manager and automation flag can only be given while the view is
  // constructed, hence g_object_new instead of setters. The manager must be the same one the
  // bridge listens on, or the page's messages would not reach it.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.web_context,
                                             "user-content-manager", manager.get(), "is-controlled-by-automation",
                                             options.automation ? TRUE : FALSE, nullptr));
  self->bridge_ = std::make_unique<Bridge>(manager, self->view_, hooks.on_invoke);
  self->bridge_->set_window(self);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(self->view_), options.devtools);
  if (config.transparent) make_transparent(self->window_, self->view_);
  // The container takes over the view's floating reference and becomes its owner; view_ only
  // borrows it, so it has to be cleared when the window is destroyed.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
  gtk_widget_show(GTK_WIDGET(self->view_));

  // A raw pointer is enough as signal data, since on_destroy and the destructor both disconnect
  // the handlers that carry it.
  GtkWindowImpl* raw = self.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), raw);
  // An automation session closes its browsing context through the view.
  if (options.automation) g_signal_connect(self->view_, "close", G_CALLBACK(on_view_close), raw);

  // Realizing creates the GdkWindow even for a window that starts hidden, so monitor, frame and
  // state queries have something to ask before the first show.
  gtk_widget_realize(self->window_);
  // Loaded only once the bridge is connected, since the bridge learns the committed address from
  // the view's load signal and refuses calls without it.
  webkit_web_view_load_uri(self->view_, page_url(config.page).c_str());
  if (config.visible) {
    // Returning here lets go of self, and its destructor then destroys the widgets made above.
    if (auto shown = self->show(); !shown) return std::unexpected(shown.error());
  }
  return self;
}

GtkWindowImpl::~GtkWindowImpl() {
  // Only reached with a live widget when the owner let go without closing it; its
  // signals must not find this object any more.
  if (!window_) return;
  // Disconnected before the destroy, because on_destroy calls shared_from_this, which throws once
  // the last shared_ptr is gone.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  bridge_->detach();
  gtk_widget_destroy(std::exchange(window_, nullptr));
}

// GTK emits the destroy signal within the call, so on_destroy has cleared window_ and raised the
// destroyed event by the time this returns. A second call finds window_ null and does nothing.
// Listeners are not asked first, unlike with close.
void GtkWindowImpl::destroy() {
  assert_main_thread("Window::destroy");
  if (window_) gtk_widget_destroy(window_);
}

// The guard at the head of the widget operations: it asserts the main thread, then tells whether
// the window still exists. A caller that gets false returns closed().
bool GtkWindowImpl::usable(const char* where) const {
  assert_main_thread(where);
  return window_ != nullptr;
}

std::unexpected<Error> GtkWindowImpl::closed() const { return fail("window " + label_ + " is closed"); }

// At least 1, so the division in logical never meets a zero; a closed window counts as scale 1.
int GtkWindowImpl::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

// A closed or unrealized window reads as withdrawn, which leaves the maximized and fullscreen bits
// clear.
GdkWindowState GtkWindowImpl::state() const {
  GdkWindow* gdk_window = window_ ? gtk_widget_get_window(window_) : nullptr;
  return gdk_window ? gdk_window_get_state(gdk_window) : GDK_WINDOW_STATE_WITHDRAWN;
}

Status GtkWindowImpl::show() {
  if (!usable("Window::show")) return closed();
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  minimized_ = false;  // presenting brings a minimized window back
  return {};
}

// The widgets and the loaded page stay alive, and show brings them back.
Status GtkWindowImpl::hide() {
  if (!usable("Window::hide")) return closed();
  gtk_widget_hide(window_);
  return {};
}

Status GtkWindowImpl::unminimize() {
  if (!usable("Window::unminimize")) return closed();
  gtk_window_deiconify(GTK_WINDOW(window_));
  minimized_ = false;
  return {};
}

Status GtkWindowImpl::set_focus() {
  if (!usable("Window::set_focus")) return closed();
  gtk_window_present(GTK_WINDOW(window_));
  minimized_ = false;
  return {};
}

// Shown-ness follows show()/hide() at once; the X server's map state (the WITHDRAWN
// bit) only catches up when its event arrives.
Result<bool> GtkWindowImpl::is_visible() const {
  if (!usable("Window::is_visible")) return closed();
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

// Read from the state GDK tracks, so for a window on screen it turns true when the window manager
// has acted, not as soon as maximize returns.
Result<bool> GtkWindowImpl::is_maximized() const {
  if (!usable("Window::is_maximized")) return closed();
  return (state() & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

Result<bool> GtkWindowImpl::is_fullscreen() const {
  if (!usable("Window::is_fullscreen")) return closed();
  return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// An error means the window is closed; an empty optional means it is not realized or GDK knows no
// monitor for it.
Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  if (!usable("Window::current_monitor")) return closed();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gtk_widget_get_realized(window_) || gdk_window == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(described(monitor));
}

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() const {
  if (!usable("Window::primary_monitor")) return closed();
  GdkMonitor* monitor = primary_of(gtk_widget_get_display(window_));
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(described(monitor));
}

// GTK's size leaves out the window manager's title bar and borders: 1024 by 768 points at scale 2
// give 2048 by 1536 pixels.
Result<PhysicalSize> GtkWindowImpl::inner_size() const {
  if (!usable("Window::inner_size")) return closed();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return PhysicalSize{physical(width, scale()), physical(height, scale())};
}

// The frame extents include what the window manager draws around the window. Without a realized
// window there is no frame to measure, so the inner size stands in.
Result<PhysicalSize> GtkWindowImpl::outer_size() const {
  if (!usable("Window::outer_size")) return closed();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gtk_widget_get_realized(window_) || gdk_window == nullptr) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return PhysicalSize{physical(frame.width, scale()), physical(frame.height, scale())};
}

// The top-left corner of the frame, title bar included, or GTK's own idea of the position while
// the window is unrealized. Either is in points and scaled at the end: x 100 at scale 2 gives 200.
Result<PhysicalPosition> GtkWindowImpl::outer_position() const {
  if (!usable("Window::outer_position")) return closed();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  int x = 0, y = 0;
  if (gtk_widget_get_realized(window_) && gdk_window != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  }
  return PhysicalPosition{x * scale(), y * scale()};
}

Status GtkWindowImpl::set_min_inner_size(PhysicalSize size) {
  if (!usable("Window::set_min_inner_size")) return closed();
  GdkGeometry geometry{};
  geometry.min_width = logical(size.width, scale());
  geometry.min_height = logical(size.height, scale());
  // The flag names the minimum as the one hint to apply, so the zeroed rest of the structure, such
  // as the maximum size, is ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return {};
}

Status GtkWindowImpl::set_inner_size(PhysicalSize size) {
  if (!usable("Window::set_inner_size")) return closed();
  // gtk_window_resize accepts only positive sizes, so a request for 0 pixels becomes 1 point.
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, logical(size.width, scale())),
                    std::max(1, logical(size.height, scale())));
  return {};
}

Status GtkWindowImpl::set_outer_position(PhysicalPosition position) {
  if (!usable("Window::set_outer_position")) return closed();
  // North-west gravity makes the position mean the frame's top-left corner, the same point
  // outer_position reports.
  gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(GTK_WINDOW(window_), logical(position.x, scale()), logical(position.y, scale()));
  return {};
}

// Checks only the thread, so a closed window accepts a listener too. Listeners are called in the
// order they were added.
void GtkWindowImpl::on_event(std::function<void(const WindowEvent&)> listener) {
  assert_main_thread("Window::on_event");
  listeners_.push_back(std::move(listener));
}

Status GtkWindowImpl::open_devtools() {
  if (!usable("Window::open_devtools")) return closed();
  // devtools_ comes from the options given at creation; without it the call fails and the
  // inspector stays off.
  if (!devtools_) return fail("devtools are not enabled for this app");
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  return {};
}

// Success means the window is open, not that a listener ran: the bridge drops the event silently
// when the page shown is not of the app origin.
Status GtkWindowImpl::emit(std::string_view event, const json::Json& payload) {
  if (!usable("Window::emit")) return closed();
  bridge_->emit(event, payload);
  return {};
}

// Empty for a closed window and also for a view without an address, so an empty result does not
// prove that the window is closed.
std::string GtkWindowImpl::url() const {
  assert_main_thread("Window::url");
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

// The string_view need not end in a null, so it is copied before the C call. The load is only
// started here, and its outcome is not part of the Status. A page of another origin can be shown
// this way, but the bridge then refuses its calls.
Status GtkWindowImpl::navigate(std::string_view url) {
  if (!usable("Window::navigate")) return closed();
  webkit_web_view_load_uri(view_, std::string(url).c_str());
  return {};
}

// Success means only that closing was requested; a close_requested listener can still prevent it
// in on_delete.
Status GtkWindowImpl::close() {
  if (!usable("Window::close")) return closed();
  // Delivers a delete event from the loop, as the window manager's close button does.
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::minimize() {
  if (!usable("Window::minimize")) return closed();
  gtk_window_iconify(GTK_WINDOW(window_));
  // Recorded as asked, so is_minimized answers true at once; on_state overwrites it when a change
  // of the iconified state is reported.
  minimized_ = true;
  return {};
}

Status GtkWindowImpl::maximize() {
  if (!usable("Window::maximize")) return closed();
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::unmaximize() {
  if (!usable("Window::unmaximize")) return closed();
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

Status GtkWindowImpl::set_always_on_top(bool on_top) {
  if (!usable("Window::set_always_on_top")) return closed();
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  // GTK has no getter for keep-above, so the request is remembered here for is_always_on_top and
  // corrected by on_state.
  on_top_ = on_top;
  return {};
}

Status GtkWindowImpl::set_decorations(bool decorated) {
  if (!usable("Window::set_decorations")) return closed();
  gtk_window_set_decorated(GTK_WINDOW(window_), decorated);
  return {};
}

Status GtkWindowImpl::set_title(std::string_view title) {
  if (!usable("Window::set_title")) return closed();
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
  return {};
}

// Starts a window move that the window manager carries on. No button event is passed in, so the
// pointer is queried for the button held and for its position relative to the root window, which
// is what begin_move_drag expects.
Status GtkWindowImpl::start_dragging() {
  if (!usable("Window::start_dragging")) return closed();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  if (pointer == nullptr) return fail("window " + label_ + ": no pointer to drag with");
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_));
  int x = 0, y = 0;
  GdkModifierType held{};
  gdk_window_get_device_position(root, pointer, &x, &y, &held);
  // With several buttons held the lowest number wins: 1 and 3 together drag as 1. With none held
  // there is nothing to drag, and the call succeeds without effect.
  int button = 0;
  if (held & GDK_BUTTON1_MASK) {
    button = 1;
  } else if (held & GDK_BUTTON2_MASK) {
    button = 2;
  } else if (held & GDK_BUTTON3_MASK) {
    button = 3;
  }
  if (button == 0) return {};
  gtk_window_begin_move_drag(GTK_WINDOW(window_), button, x, y, gtk_get_current_event_time());
  return {};
}

Result<bool> GtkWindowImpl::is_minimized() const {
  if (!usable("Window::is_minimized")) return closed();
  return minimized_;
}

// GTK's own record of holding the keyboard focus, kept from focus events.
Result<bool> GtkWindowImpl::is_focused() const {
  if (!usable("Window::is_focused")) return closed();
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_decorated() const {
  if (!usable("Window::is_decorated")) return closed();
  return static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_resizable() const {
  if (!usable("Window::is_resizable")) return closed();
  return static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_closable() const {
  if (!usable("Window::is_closable")) return closed();
  return static_cast<bool>(gtk_window_get_deletable(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowImpl::is_enabled() const {
  if (!usable("Window::is_enabled")) return closed();
  return static_cast<bool>(gtk_widget_get_sensitive(window_));
}

Result<bool> GtkWindowImpl::is_always_on_top() const {
  if (!usable("Window::is_always_on_top")) return closed();
  return on_top_;
}

Result<std::string> GtkWindowImpl::title() const {
  if (!usable("Window::title")) return closed();
  const char* title = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(title ? title : "");
}

// Judged by GTK's prefer-dark setting alone; the name of the theme plays no part.
Result<Theme> GtkWindowImpl::theme() const {
  if (!usable("Window::theme")) return closed();
  gboolean dark = FALSE;
  g_object_get(gtk_widget_get_settings(window_), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark ? Theme::dark : Theme::light;
}

Result<double> GtkWindowImpl::scale_factor() const {
  if (!usable("Window::scale_factor")) return closed();
  return static_cast<double>(scale());
}

// The origin of the window's own area, inside the window manager's frame. With a title bar of 30
// points at scale 1, y is 30 more than the one from outer_position.
Result<PhysicalPosition> GtkWindowImpl::inner_position() const {
  if (!usable("Window::inner_position")) return closed();
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  int x = 0, y = 0;
  if (gtk_widget_get_realized(window_) && gdk_window != nullptr) {
    gdk_window_get_origin(gdk_window, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  }
  return PhysicalPosition{x * scale(), y * scale()};
}

Result<std::vector<Monitor>> GtkWindowImpl::available_monitors() const {
  if (!usable("Window::available_monitors")) return closed();
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<Monitor> monitors;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    // An index for which GDK returns no monitor is skipped, so the list can be shorter than the
    // count, or empty.
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) monitors.push_back(described(monitor));
  }
  return monitors;
}

Result<PhysicalPosition> GtkWindowImpl::cursor_position() const {
  if (!usable("Window::cursor_position")) return closed();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  if (pointer == nullptr) return fail("window " + label_ + ": no pointer");
  int x = 0, y = 0;
  // GDK reports points relative to the root window; scaling them by this window's factor makes
  // them comparable with outer_position.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return PhysicalPosition{x * scale(), y * scale()};
}

// The window's own listeners run first, then the app's hook. A listener added during an event is
// not called for that event, but hears the next one.
void GtkWindowImpl::dispatch(const WindowEvent& event) {
  // A copy: a listener may add listeners while this runs.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) listener(event);
  if (hooks_.on_event) hooks_.on_event(*this, event);
}

// Listeners receive a pointer to prevent and may set it while the event is dispatched. It points
// to a local, so it must not be kept for later. TRUE stops GTK's default handling, and the window
// stays open.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  bool prevent = false;
  static_cast<GtkWindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::close_requested, &prevent});
  return prevent ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

// Goes straight to destroy, so no close_requested event is raised and no listener can hold the
// window open.
void GtkWindowImpl::on_view_close(WebKitWebView*, gpointer self) { static_cast<GtkWindowImpl*>(self)->destroy(); }

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // The app may drop its last reference below; this keeps the object alive until
  // the handler is done, and no signal reaches it afterwards.
  auto keep = self->shared_from_this();
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  self->bridge_->detach();
  // Cleared before the dispatch, so a listener that calls back into the window on destroyed gets
  // the closed error. The on_destroyed hook comes last, after listeners have heard the event.
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->dispatch(WindowEvent{WindowEventKind::destroyed});
  if (self->hooks_.on_destroyed) self->hooks_.on_destroyed(self->label_);
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  // One configure event covers both moves and resizes, so comparing with the previous rectangle
  // tells them apart. The first raises both; going from 100,100 to 120,100 at an unchanged 800 by
  // 600 raises only moved, and an identical repeat raises neither. The new rectangle is stored
  // before dispatching, so an event that arrives during a listener is compared with the latest
  // values.
  const auto before = std::exchange(self->last_configure_, now);
  if (!before || before->x != now.x || before->y != now.y) self->dispatch(WindowEvent{WindowEventKind::moved});
  if (!before || before->width != now.width || before->height != now.height) {
    self->dispatch(WindowEvent{WindowEventKind::resized});
  }
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::focused});
  // FALSE lets GTK's own focus handling run afterwards, which keeps the record that is_focused
  // reads.
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::unfocused});
  return FALSE;
}

// changed_mask says which bits the event is about. Testing it first keeps an unrelated change,
// such as maximizing, from overwriting the remembered minimized and on-top values.
gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  // A window manager's report replaces what was asked for.
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  if (event->changed_mask & GDK_WINDOW_STATE_ABOVE) {
    self->on_top_ = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  return FALSE;
}

// Raised separately because a new scale changes the physical sizes even when the points stay the
// same: 1024 points are 1024 pixels at scale 1 and 2048 at scale 2.
void GtkWindowImpl::on_scale_changed(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::scale_factor_changed});
}

}  // namespace vorlix::shell::detail
