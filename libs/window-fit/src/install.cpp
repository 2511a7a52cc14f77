#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vorlix/shell/window.h"
#include "vorlix/window_fit/window_fit.h"

namespace vorlix::window_fit {

namespace {

// The monitor the window was last seen on. Guarded, so the listener stays sound even
// if a shell delivers events off the main thread.
struct LastMonitor {
  std::mutex mutex;
  std::optional<MonitorKey> key;
};

void report(const Error& error) {
  const std::string line = "[window-fit] " + error.message + "\n";
  std::fputs(line.c_str(), stderr);
}

void on_window_event(const std::weak_ptr<shell::Window>& weak, LastMonitor& last, const shell::WindowEvent& event) {
  const bool scale_changed = event.kind == shell::WindowEventKind::scale_factor_changed;
  if (event.kind != shell::WindowEventKind::moved && !scale_changed) return;
  const std::shared_ptr<shell::Window> window = weak.lock();
  if (!window) return;

  const std::optional<MonitorKey> key = monitor_key(*window);
  bool changed = false;
  {
    std::lock_guard lock(last.mutex);
    changed = key && (!last.key || *last.key != *key);
    last.key = key;
  }
  // The refit runs unlocked: moving the window may deliver another event re-entrantly.
  if (!changed && !scale_changed) return;
  if (auto st = fit_window(*window); !st) report(st.error());
}

}  // namespace

Status install(std::shared_ptr<shell::Window> window) {
  if (auto st = fit_window(*window); !st) return st;
  auto last = std::make_shared<LastMonitor>();
  last->key = monitor_key(*window);
  // The listener lives inside the window, so it holds the window weakly to avoid a cycle.
  window->on_event([weak = std::weak_ptr<shell::Window>(window), last](const shell::WindowEvent& event) {
    on_window_event(weak, *last, event);
  });
  return window->show();
}

}  // namespace vorlix::window_fit
