/*
 * Stands in for the shell's window and application interfaces with in-memory answers, so command
 * code can run while a test inspects its effects. Window actions go through one mutex-guarded log
 * and emitted events through another, and both are handed out as copies. Shared state objects are
 * filed by type when the application is built, and a test can replace one before running a
 * command. Work for the main thread runs inline in the base fake, while the looped variant queues
 * it to its own thread, which lives from construction to destruction.
 */
#pragma once
// An application without a display for tests of command bodies and handlers: it
// records emitted events and what was done to its windows.

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "app_state.h"
#include "desktop_registry.h"
#include "page_log.h"
#include "vorlix/shell/app.h"

namespace vorlix::desktop::testing {

// Actions append a word to the log and succeed; most queries return fixed answers that the actions
// don't change. After hide(), is_visible() still says true, so a test should check calls() rather
// than the getters. Only size and position are remembered.
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status unminimize() override { return record("unminimize"); }
  Status set_focus() override { return record("focus"); }
  Result<bool> is_visible() const override { return true; }
  Result<bool> is_maximized() const override { return false; }
  Result<bool> is_fullscreen() const override { return false; }
  Result<std::optional<shell::Monitor>> current_monitor() const override {
    return shell::Monitor{"fake", {0, 0}, {1920, 1080}, 1.0};
  }
  Result<std::optional<shell::Monitor>> primary_monitor() const override { return current_monitor(); }
  Result<shell::PhysicalSize> inner_size() const override { return size_; }
  Result<shell::PhysicalSize> outer_size() const override { return size_; }
  Result<shell::PhysicalPosition> outer_position() const override { return position_; }
  // Logged only: size_ stays as it is, even when it is below the requested minimum.
  Status set_min_inner_size(shell::PhysicalSize) override { return record("min_size"); }
  // Inner and outer size share size_, as if the window had no frame: after a resize to 800x600
  // both report 800x600, and the log gains "resize".
  Status set_inner_size(shell::PhysicalSize size) override {
    size_ = size;
    return record("resize");
  }
  Status set_outer_position(shell::PhysicalPosition p) override {
    position_ = p;
    return record("move");
  }
  void on_event(std::function<void(const shell::WindowEvent&)>) override {}
  Status open_devtools() override { return record("devtools"); }
  // Succeeds without leaving a trace in calls(); events sent to a single window are not captured,
  // unlike those passed to emit_all.
  Status emit(std::string_view, const json::Json&) override { return {}; }
  std::string url() const override { return "vorlix://localhost/index.html"; }
  Status navigate(std::string_view) override { return {}; }
  Status close() override { return record("close"); }
  Status minimize() override { return record("minimize"); }
  Status maximize() override { return record("maximize"); }
  Status unmaximize() override { return record("unmaximize"); }
  Status set_always_on_top(bool) override { return record("always_on_top"); }
  Status set_decorations(bool) override { return record("decorations"); }
  Status set_title(std::string_view) override { return record("title"); }
  Status start_dragging() override { return record("drag"); }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return true; }
  Result<bool> is_decorated() const override { return true; }
  Result<bool> is_resizable() const override { return true; }
  Result<bool> is_closable() const override { return true; }
  Result<bool> is_enabled() const override { return true; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<std::string> title() const override { return std::string(); }
  Result<shell::Theme> theme() const override { return shell::Theme::light; }
  Result<double> scale_factor() const override { return 1.0; }
  Result<shell::PhysicalPosition> inner_position() const override { return position_; }
  Result<std::vector<shell::Monitor>> available_monitors() const override {
    // The first star unwraps the Result, the second the optional; both hold a value because
    // current_monitor() here always returns the fake monitor.
    return std::vector<shell::Monitor>{**current_monitor()};
  }
  Result<shell::PhysicalPosition> cursor_position() const override { return shell::PhysicalPosition{}; }

  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  // Entries keep the order in which the actions took the lock.
  std::vector<std::string> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  shell::PhysicalSize size_{1280, 800};
  shell::PhysicalPosition position_{0, 0};

 private:
  Status record(std::string what) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(what));
    return {};
  }
  std::string label_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

// One emit_all call. The payload is kept as a copy, so later changes to the caller's JSON don't
// show here.
struct Emitted {
  std::string event;
  json::Json payload;
};

class FakeApp : public shell::App {
 public:
  // Registers a default-constructed object for each of these state types, so a test only has to
  // set the ones it wants to prepare itself.
  FakeApp() {
    set(std::make_shared<SellerDaemonAuth>());
    set(std::make_shared<SellerCliOps>());
    set(std::make_shared<ControlServerTasks>());
    set(std::make_shared<PendingSsoResults>());
    set(std::make_shared<PendingHandoffTickets>());
    set(std::make_shared<CompactMode>());
    set(std::make_shared<PageLog>());
    set(std::make_shared<OpenclawState>());
    set(std::make_shared<MailPullState>());
    set(std::make_shared<VmSshState>());
    set(std::make_shared<ToolSessionSweep>());
  }

  // The key is the pointer's static type T, so a second set with the same T replaces the first. A
  // pointer to a derived class is filed under the derived type unless T is spelled out.
  template <class T>
  void set(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }

  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");
  // When false, get_window("main") returns null and windows() is empty, as if the window were
  // gone; the test can still reach the object through `main`.
  bool has_main = true;

  std::shared_ptr<shell::Window> get_window(const std::string& label) override {
    if (label == "main" && has_main) return main;
    return nullptr;
  }
  std::vector<std::shared_ptr<shell::Window>> windows() override {
    if (!has_main) return {};
    return {main};
  }
  Status emit_all(std::string_view event, const json::Json& payload) override {
    std::lock_guard g(m_);
    emitted_.push_back({std::string(event), payload});
    return {};
  }
  // Runs the work before returning, on the calling thread. A caller that holds a non-recursive
  // lock the work also takes would deadlock here; LoopApp overrides this with a real queue.
  void post_to_main(std::function<void()> work) override { work(); }
  // Only notes the code; the test process carries on. exit_code stays empty until this is called,
  // which tells "never exited" from an exit with 0.
  bool exit(int code) override {
    exit_code = code;
    return true;
  }
  const shell::Context& context() const override { return context_; }
  const std::vector<std::string>& plugins() const override { return plugins_; }
  // Fails until data_dir is set, so code that needs the directory takes its error path by default.
  Result<std::filesystem::path> app_data_dir() const override {
    if (data_dir) return *data_dir;
    return fail("no app data in tests");
  }
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }
  std::vector<std::string> deep_link_start_urls() const override { return {}; }
  void on_open_url(shell::OpenUrlFn) override {}
  Status build_tray(shell::TrayConfig, shell::TrayMenuFn, shell::TrayIconFn) override { return {}; }
  void tray_menu_event(const std::string&) override {}
  void tray_icon_event(const shell::TrayIconEvent&) override {}

  std::vector<Emitted> emitted() {
    std::lock_guard g(m_);
    return emitted_;
  }

  std::optional<int> exit_code;
  shell::Context context_;
  std::optional<std::filesystem::path> resources;
  // The app data directory, when a case gives the app one.
  std::optional<std::filesystem::path> data_dir;

 private:
  std::mutex m_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> plugins_;
};

// A FakeApp whose main thread is a thread of its own, as the real one is:
// post_to_main queues work there. Hold it in a shared_ptr (answers from the blocking
// pool come back through its weak handle).
class LoopApp : public FakeApp {
 public:
  // The base class and the members declared before thread_ are ready when the thread starts
  // running io_.
  LoopApp() : thread_([this] { io_.run(); }) {}
  // Dropping the guard lets run() return once the queued work is done, and join waits for that.
  // The last reference must not be released on the loop thread itself, since a thread cannot join
  // itself.
  ~LoopApp() override {
    guard_.reset();
    thread_.join();
  }
  void post_to_main(std::function<void()> work) override { boost::asio::post(io_, std::move(work)); }
  // Runs `work` on the main thread and waits for it.
  void on_main(std::function<void()> work) {
    std::promise<void> done;
    // Capturing by reference works because the caller's frame, which holds `work` and `done`,
    // stays blocked until set_value.
    boost::asio::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  // Keeps run() from returning while the queue is empty; without it the thread could end before
  // the first post.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  // Must stay the last member: members are built in declaration order, and the thread uses io_ at
  // once.
  std::thread thread_;
};

// A LoopApp whose app data directory is `dir`.
inline std::shared_ptr<LoopApp> app_with_data(std::filesystem::path dir) {
  auto app = std::make_shared<LoopApp>();
  app->data_dir = std::move(dir);
  return app;
}

}  // namespace vorlix::desktop::testing
