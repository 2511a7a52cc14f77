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
  // The result; for a rejection {"code", "message"} its message alone, and for one with
  // members of the command's own beside them the whole rejection.
  json::Json value;
  // A rejection's code, as the page decides by it; empty for a result.
  std::string code;
};

// The answer as a test reads it, from what the page is given.
inline Answer answer_of(bool ok, json::Json value) {
  Answer answer{ok, std::move(value), {}};
  if (ok || !answer.value.is_object()) return answer;
  const auto code = answer.value.find("code");
  const auto message = answer.value.find("message");
  if (code == answer.value.end() || !code->is_string()) return answer;
  answer.code = code->get<std::string>();
  if (answer.value.size() == 2 && message != answer.value.end() && message->is_string()) {
    answer.value = json::Json(message->get<std::string>());
  }
  return answer;
}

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
                         state->answer = answer_of(ok, std::move(value));
                         state->cv.notify_all();
                       })};
  app.on_main([&] { pending.handled_ = dispatcher.handle(app, invoke); });
  return pending;
}

}  // namespace vorlix::desktop::testing
