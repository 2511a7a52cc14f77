#include "app_impl.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <system_error>

#include "main_thread.h"
#include "urls.h"
#include "vorlix/paths/paths.h"

namespace vorlix::shell::detail {

AppImpl::AppImpl(AppParts parts) : parts_(std::move(parts)) { states_ = parts_.states; }

AppImpl::~AppImpl() = default;

std::shared_ptr<Window> AppImpl::get_window(const std::string& label) {
  auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->label() == label; });
  return it == windows_.end() ? nullptr : *it;
}

std::vector<std::shared_ptr<Window>> AppImpl::windows() { return {windows_.begin(), windows_.end()}; }

Status AppImpl::emit_all(std::string_view event, const json::Json& payload) {
  if (!accepting_.load()) return fail("the app is no longer running");
  post([weak = weak_from_this(), event = std::string(event), payload] {
    auto app = weak.lock();
    if (!app) return;
    auto* self = static_cast<AppImpl*>(app.get());
    for (const auto& window : std::vector(self->windows_)) (void)window->emit(event, payload);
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
  post([weak = weak_from_this(), code] {
    if (auto app = weak.lock()) static_cast<AppImpl*>(app.get())->quit(code);
  });
  return true;
}

Result<std::filesystem::path> AppImpl::app_data_dir() const { return paths::app_data_dir(parts_.context.identifier); }

std::optional<std::filesystem::path> AppImpl::resource_dir() const {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto dir = exe.parent_path() / "resources";
  if (!std::filesystem::is_directory(dir, error)) return std::nullopt;
  return dir;
}

std::vector<std::string> AppImpl::deep_link_start_urls() const {
  return deep_link_urls(parts_.args, parts_.deep_link_schemes);
}

void AppImpl::on_open_url(OpenUrlFn handler) { on_open_url_ = std::move(handler); }

Status AppImpl::build_tray(TrayConfig config, TrayMenuFn on_menu, TrayIconFn on_icon) {
  if (shutting_down_) return fail("tray: the app is no longer running");
  on_tray_menu_ = std::move(on_menu);
  on_tray_icon_ = std::move(on_icon);
  auto tray =
      Tray::create(config, parts_.context.default_window_icon, [this](const std::string& id) { tray_menu_event(id); });
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);  // replaces an earlier tray
  return {};
}

void AppImpl::tray_menu_event(const std::string& id) {
  if (on_tray_menu_) on_tray_menu_(*this, id);
}

void AppImpl::tray_icon_event(const TrayIconEvent& event) {
  if (on_tray_icon_) on_tray_icon_(*this, event);
}

Status AppImpl::create_windows(WebKitWebContext* web_context) {
  for (const auto& config : parts_.context.windows) {
    if (get_window(config.label)) return fail("window label " + config.label + " is used twice");
    WindowHooks hooks{
        .on_event =
            [this](Window& window, const WindowEvent& event) {
              if (parts_.on_window_event) parts_.on_window_event(*this, window, event);
            },
        .on_destroyed = [this](const std::string& label) { window_destroyed(label); },
        .on_invoke = [this](Invoke& call) { return parts_.invoke_handler && parts_.invoke_handler(*this, call); },
    };
    const WindowOptions options{web_context, parts_.context.default_window_icon, parts_.context.devtools_enabled};
    auto window = GtkWindowImpl::create(config, options, std::move(hooks));
    if (!window) return std::unexpected(window.error());
    windows_.push_back(std::move(*window));
  }
  return {};
}

int AppImpl::run_loop() {
  if (!exit_code_) {
    in_loop_ = true;
    gtk_main();
    in_loop_ = false;
  }
  return exit_code_.value_or(0);
}

void AppImpl::quit(int code) {
  if (exit_code_) return;
  exit_code_ = code;
  if (in_loop_) gtk_main_quit();
}

void AppImpl::shut_down() {
  accepting_.store(false);
  shutting_down_ = true;
  tray_.reset();
  // Destroying a window calls back into window_destroyed, which edits windows_.
  for (const auto& window : std::vector(windows_)) window->destroy();
  windows_.clear();
}

void AppImpl::window_destroyed(const std::string& label) {
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
  if (windows_.empty() && !shutting_down_) quit(0);
}

}  // namespace vorlix::shell::detail
