/*
 * Holds the running application's windows, tray and handlers, and carries calls from other threads
 * to the main one. Calls that may come from elsewhere are queued with a weak reference and do
 * nothing if the App is gone; the rest check that they are on the main thread. A run goes through
 * create_windows, run_loop and shut_down in that order. The loop ends through quit, reached either
 * from exit or when the last window is destroyed.
 */
#include "app_impl.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <system_error>

#include "main_loop.h"
#include "urls.h"
#include "vorlix/paths/paths.h"
#include "vorlix/shell/main_thread.h"

namespace vorlix::shell::detail {

AppImpl::AppImpl(AppParts parts) : parts_(std::move(parts)) {
  states_ = parts_.states;
  // insert leaves an existing entry alone, so a state already registered under the same type is
  // kept.
  states_.insert(state_entry());
}

AppImpl::~AppImpl() = default;

std::shared_ptr<Window> AppImpl::get_window(const std::string& label) {
  assert_main_thread("App::get_window");
  auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->label() == label; });
  return it == windows_.end() ? nullptr : *it;
}

std::vector<std::shared_ptr<Window>> AppImpl::windows() {
  assert_main_thread("App::windows");
  // A copy, so the caller may close windows while walking the list.
  return {windows_.begin(), windows_.end()};
}

Status AppImpl::emit_all(std::string_view event, const json::Json& payload) {
  if (!accepting_.load()) return fail("the app is no longer running");
  // The event name is copied because a string_view may not outlive this call. Success means only
  // that the event was queued; the result of each window's emit is dropped.
  post([this, weak = weak_from_this(), event = std::string(event), payload] {
    const auto alive = weak.lock();
    if (!alive) return;
    for (const auto& window : std::vector(windows_)) (void)window->emit(event, payload);
  });
  return {};
}

// Work still queued when the run ends is dropped rather than run in a later one.
void AppImpl::post_to_main(std::function<void()> work) {
  post([weak = weak_from_this(), work = std::move(work)] {
    if (weak.lock()) work();
  });
}

bool AppImpl::exit(int code) {
  if (!accepting_.load()) return false;
  // The exit code and loop flag belong to the main thread, so the change is queued. True means the
  // request was queued, not that the loop has ended.
  post([this, weak = weak_from_this(), code] {
    if (const auto alive = weak.lock()) quit(code);
  });
  return true;
}

Result<std::filesystem::path> AppImpl::app_data_dir() const { return paths::app_data_dir(parts_.context.identifier); }

std::optional<std::filesystem::path> AppImpl::resource_dir() const {
  std::error_code error;
  // Resolves the link to the running binary, so the result does not depend on the working
  // directory or on how the program was started.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto dir = exe.parent_path() / "resources";
  if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
  return dir;
}

std::vector<std::string> AppImpl::deep_link_start_urls() const {
  return deep_link_urls(parts_.args, parts_.deep_link_schemes);
}

void AppImpl::on_open_url(OpenUrlFn handler) {
  assert_main_thread("App::on_open_url");
  on_open_url_ = std::move(handler);
}

Status AppImpl::build_tray(TrayConfig config, TrayMenuFn on_menu, TrayIconFn on_icon) {
  assert_main_thread("App::build_tray");
  if (shutting_down_) return fail("tray: the app is no longer running");
  on_tray_menu_ = std::move(on_menu);
  on_tray_icon_ = std::move(on_icon);
  // Menu choices go through tray_menu_event, so real ones and those delivered by a caller take the
  // same path to the handler.
  auto tray =
      Tray::create(config, parts_.context.default_window_icon, [this](const std::string& id) { tray_menu_event(id); });
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);  // replaces an earlier tray
  return {};
}

void AppImpl::tray_menu_event(const std::string& id) {
  assert_main_thread("App::tray_menu_event");
  if (on_tray_menu_) on_tray_menu_(*this, id);
}

void AppImpl::tray_icon_event(const TrayIconEvent& event) {
  assert_main_thread("App::tray_icon_event");
  if (on_tray_icon_) on_tray_icon_(*this, event);
}

GtkWindowImpl* AppImpl::own_window(const Window& window) const {
  // Compares addresses, so a window that is not in the list yields null and is never treated as a
  // GtkWindowImpl.
  auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w.get() == &window; });
  return it == windows_.end() ? nullptr : it->get();
}

GtkWindow* AppImpl::native_window(const Window& window) {
  assert_main_thread("Core::native_window");
  GtkWindowImpl* own = own_window(window);
  return own ? own->native() : nullptr;
}

WebKitWebView* AppImpl::web_view(const Window& window) {
  assert_main_thread("Core::web_view");
  GtkWindowImpl* own = own_window(window);
  return own ? own->view() : nullptr;
}

std::shared_ptr<Window> AppImpl::window_of(GtkWindow* native) {
  assert_main_thread("Core::window_of");
  if (native == nullptr) return nullptr;
  auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->native() == native; });
  return it == windows_.end() ? nullptr : *it;
}

Result<std::unique_ptr<Tray>> AppImpl::make_tray(const std::string& id) {
  assert_main_thread("Core::make_tray");
  if (shutting_down_) return fail("tray: the app is no longer running");
  return Tray::create_bare(id);
}

Status AppImpl::create_windows(WebKitWebContext* web_context) {
  assert_main_thread("App::create_windows");
  for (const auto& config : parts_.context.windows) {
    // get_window sees the windows made so far, so with two configs labelled "main" the second
    // fails. Those already created stay in windows_ until shut_down. Lookup and removal by label
    // rely on labels being unique.
    if (get_window(config.label)) return fail("window label " + config.label + " is used twice");
    // The hooks bring window events back to the App. With no invoke handler set, on_invoke returns
    // false, which counts as declining the call.
    WindowHooks hooks{
        .on_event =
            [this](Window& window, const WindowEvent& event) {
              if (parts_.on_window_event) parts_.on_window_event(*this, window, event);
            },
        .on_destroyed = [this](const std::string& label) { window_destroyed(label); },
        .on_invoke = [this](Invoke& call) { return parts_.invoke_handler && parts_.invoke_handler(*this, call); },
    };
    const WindowOptions options{web_context, parts_.context.default_window_icon, parts_.context.devtools_enabled,
                                parts_.context.automation};
    auto window = GtkWindowImpl::create(config, options, std::move(hooks));
    if (!window) return std::unexpected(window.error());
    windows_.push_back(std::move(*window));
  }
  return {};
}

int AppImpl::run_loop() {
  assert_main_thread("App::run_loop");
  // quit may already have run, for instance when setup destroyed the last window. Entering
  // gtk_main then would wait for a quit that has already passed.
  if (!exit_code_) {
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
  }
  return exit_code_.value_or(0);
}

void AppImpl::quit(int code) {
  // The first code wins: after exit(3) has taken effect, closing the last window does not turn the
  // status into 0.
  if (exit_code_) return;
  exit_code_ = code;
  // gtk_main_quit needs a running loop; before that, the stored code alone makes run_loop return
  // at once.
  if (in_loop_) gtk_main_quit();
}

void AppImpl::shut_down() {
  assert_main_thread("App::shut_down");
  // Refuses new emit_all and exit calls from other threads before anything is taken apart.
  accepting_.store(false);
  // Set before the windows go, so that losing the last one here does not call quit, and no new
  // tray can be built.
  shutting_down_ = true;
  // The page's trays and menus go while their windows and GTK are still there.
  plugin_tables_.clear();
  tray_.reset();
  // Destroying a window calls back into window_destroyed, which edits windows_.
  for (const auto& window : std::vector(windows_)) window->destroy();
  windows_.clear();
}

void AppImpl::window_destroyed(const std::string& label) {
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
  // Closing the last window ends the application with status 0.
  if (windows_.empty() && !shutting_down_) quit(0);
}

}  // namespace vorlix::shell::detail
