#pragma once
// The application over GTK 3 and WebKitGTK: built once with its plugins, managed
// state, handlers and context, then run on the main thread until it exits.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/context.h"
#include "vorlix/shell/ipc.h"
#include "vorlix/shell/window.h"

namespace vorlix::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  Icon icon;
  std::vector<TrayMenuItem> menu;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

class App;

using SetupFn = std::function<Status(App&)>;
using WindowEventFn = std::function<void(App&, Window&, const WindowEvent&)>;
using SecondLaunchFn = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using OpenUrlFn = std::function<void(App&, const json::Json& urls)>;
using TrayMenuFn = std::function<void(App&, const std::string& id)>;
using TrayIconFn = std::function<void(App&, const TrayIconEvent&)>;
// Runs on the main thread once the event loop has ended (or setup failed), while the
// windows and managed state still exist: the place to stop taking commands, cancel
// tasks and join owned threads before the App is destroyed.
using ShutdownFn = std::function<void(App&, int exit_code)>;

// The running application, handed to the setup step, handlers and command bodies.
// Window, tray and emit calls must be made on the main thread; post_to_main moves
// work there from any thread.
class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  // Work that may outlive the App (posted across threads, owned by other threads)
  // holds `weak_from_this()` and locks it for each use, never a bare reference.

  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Sends an event to every window's page; thread-safe (delivered on the main thread).
  virtual Status emit_all(std::string_view event, const json::Json& payload) = 0;

  // Runs `work` on the main thread, soon; safe from any thread.
  virtual void post_to_main(std::function<void()> work) = 0;

  // Asks the event loop to end with `code`; false when the loop cannot be reached.
  virtual bool exit(int code) = 0;

  virtual const Context& context() const = 0;
  virtual const std::vector<std::string>& plugins() const = 0;

  // <XDG data dir>/<identifier>; fails when no home directory is known.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The directory of bundled resources, when the program has one.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Deep links: the URLs the program was started with (those of the registered
  // schemes found in its arguments) and the subscription to later ones.
  virtual std::vector<std::string> deep_link_start_urls() const = 0;
  virtual void on_open_url(OpenUrlFn handler) = 0;

  // Builds the tray icon; without a tray host it is created but not shown.
  virtual Status build_tray(TrayConfig config, TrayMenuFn on_menu, TrayIconFn on_icon) = 0;
  // Delivers a tray event as if the user had made it (the tray host is outside the
  // program; this is how its events enter).
  virtual void tray_menu_event(const std::string& id) = 0;
  virtual void tray_icon_event(const TrayIconEvent& event) = 0;

  // Managed state, registered once per type before the app runs.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

struct SingleInstance {
  // Per-user socket through which a second launch hands its arguments over.
  std::filesystem::path socket_path;
  SecondLaunchFn on_second_launch;
};

// Exit statuses of a run that never reached its event loop.
inline constexpr int kExitCannotBuild = 101;  // no display, no windows, no single-instance claim
inline constexpr int kExitSetupFailed = 1;    // the setup step returned an error

class Builder {
 public:
  Builder();
  ~Builder();

  // Plugins are recorded in registration order; single-instance and deep-link are
  // built into the shell, the others are served by later layers by name.
  Builder& single_instance(SingleInstance config);
  Builder& deep_link(std::vector<std::string> schemes);
  Builder& plugin(std::string name);

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace(std::type_index(typeid(T)), std::move(value));
    return *this;
  }

  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& invoke_handler(InvokeHandler fn);
  Builder& on_shutdown(ShutdownFn fn);

  // Hands the arguments to a running instance when there is one (the result is
  // then the exit status, 0), otherwise creates the windows, runs the setup step
  // and the event loop. Returns the exit status: kExitCannotBuild when the
  // application could not be built, kExitSetupFailed after a failed setup (each
  // after printing the error).
  int run(Context context, std::vector<std::string> args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vorlix::shell
