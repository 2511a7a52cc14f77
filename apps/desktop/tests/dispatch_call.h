#pragma once
// One command through the desktop dispatcher, handed over on the app's main thread and
// answered on another, as the page's calls are. The tests' caller and the benches that
// drive the app the way the page does build on it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dispatcher.h"
#include "fake_app.h"
#include "vorlix/json/json.h"

namespace vorlix::desktop::testing {

struct Answer {
  bool ok = false;
  json::Json value;
};

// One call handed to the dispatcher; `wait` gives its answer.
class PendingCall {
 public:
  // False when the dispatcher declined the name (no answer will come).
  bool handled() const { return handled_; }

  // Nothing when no answer came within `limit`.
  std::optional<Answer> wait(std::chrono::steady_clock::duration limit) const {
    std::unique_lock g(state_->m);
    state_->cv.wait_for(g, limit, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }

 private:
  friend PendingCall start_call(LoopApp&, Dispatcher&, const std::string&, json::Json, bool);
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  bool handled_ = false;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
};

// Hands the call over on the app's main thread, from its main window unless
// `with_window` is false.
inline PendingCall start_call(LoopApp& app, Dispatcher& dispatcher, const std::string& name, json::Json payload,
                              bool with_window = true) {
  PendingCall pending;
  shell::Invoke invoke{name, std::move(payload), false, with_window ? app.main : nullptr,
                       std::make_shared<shell::Responder>([state = pending.state_](bool ok, json::Json value) {
                         std::lock_guard g(state->m);
                         state->answer = Answer{ok, std::move(value)};
                         state->cv.notify_all();
                       })};
  app.on_main([&] { pending.handled_ = dispatcher.handle(app, invoke); });
  return pending;
}

}  // namespace vorlix::desktop::testing
