#pragma once
// Calls app commands the way the page does, through the command dispatcher and an
// application whose main thread is a thread of its own, and waits for the answers.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "account_services.h"
#include "commands.h"
#include "dispatcher.h"
#include "fake_app.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::desktop::testing {

struct Answer {
  bool ok = false;
  json::Json value;
};

class Caller {
 public:
  // One call under way; `wait` gives its answer.
  class Pending {
   public:
    // Waits generously; the case fails (and reads "<no answer>") when none comes.
    Answer wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
      std::unique_lock g(state_->m);
      if (!state_->cv.wait_for(g, limit, [&] { return state_->answer.has_value(); })) {
        ADD_FAILURE() << "no answer to " << name_;
        return Answer{false, json::Json("<no answer>")};
      }
      return *state_->answer;
    }

   private:
    friend class Caller;
    struct Shared {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    std::string name_;
    std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  };

  explicit Caller(CommandServices services = {})
      : dispatcher_(Dispatcher::create(command_table(services, pools_.executors()), pools_.executors(), account)) {}
  ~Caller() {
    app_->on_main([&] { dispatcher_->shut_down(std::chrono::seconds(30)); });
  }

  // Hands the call over; nullopt when the dispatcher declined the name.
  std::optional<Pending> start(const std::string& name, json::Json payload = json::Json::object(),
                               bool with_window = true) {
    Pending pending;
    pending.name_ = name;
    shell::Invoke invoke{name, std::move(payload), false, with_window ? app.main : nullptr,
                         std::make_shared<shell::Responder>([state = pending.state_](bool ok, json::Json value) {
                           std::lock_guard g(state->m);
                           state->answer = Answer{ok, std::move(value)};
                           state->cv.notify_all();
                         })};
    bool handled = false;
    app_->on_main([&] { handled = dispatcher_->handle(*app_, invoke); });
    if (!handled) return std::nullopt;
    return pending;
  }

  // nullopt when the dispatcher declined the name.
  std::optional<Answer> call(const std::string& name, json::Json payload = json::Json::object(),
                             bool with_window = true,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto pending = start(name, std::move(payload), with_window);
    if (!pending) return std::nullopt;
    return pending->wait(limit);
  }

  runtime::RunTime run_time() const { return pools_.executors(); }

 private:
  runtime::Pools pools_{{.io = 2, .blocking = 2}};
  std::shared_ptr<LoopApp> app_ = std::make_shared<LoopApp>();

 public:
  LoopApp& app = *app_;
  // The app's account services, as the bodies see them.
  std::shared_ptr<AccountServices> account = AccountServices::create(pools_.executors());
  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace vorlix::desktop::testing
