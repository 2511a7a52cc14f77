#pragma once
// Calls app commands the way the page does, through the command dispatcher and an
// application whose main thread is a thread of its own, and waits for the answers.
// Owns the run time, the app and the app's account services, as the app does: the
// dispatcher is built on them (at once, or by `use` once a case has set the scene) and
// shut down before they go.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "account_services.h"
#include "commands.h"
#include "dispatch_call.h"
#include "dispatcher.h"
#include "fake_app.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::desktop::testing {

struct CallerOptions {
  runtime::PoolSizes pools{.io = 2, .blocking = 2};
  // A LoopApp when none is given.
  std::shared_ptr<LoopApp> app;
  // Generous: a loaded machine answers late. A case fails when no answer comes.
  std::chrono::seconds answer_limit{30};
  std::chrono::seconds shut_down_limit{30};
};

// Builds the dispatcher only when `use` is called.
struct Later {
  struct Tag {};
  explicit constexpr Later(Tag) {}
};
inline constexpr Later later{Later::Tag{}};

class Caller {
 public:
  // One call under way; `wait` gives its answer.
  class Pending {
   public:
    // False when the dispatcher declined the name (no answer will come).
    bool handled() const { return call_.handled(); }

    // The case fails (and reads "<not handled>" or "<no answer>") when the dispatcher
    // declined the name or no answer comes within the limit.
    Answer wait(std::optional<std::chrono::seconds> limit = std::nullopt) const {
      if (!call_.handled()) {
        ADD_FAILURE() << "not handled: " << name_;
        return Answer{false, json::Json("<not handled>"), {}};
      }
      if (auto answer = call_.wait(limit.value_or(answer_limit_))) return *answer;
      ADD_FAILURE() << "no answer to " << name_;
      return Answer{false, json::Json("<no answer>"), {}};
    }

   private:
    friend class Caller;
    Pending(std::string name, PendingCall call, std::chrono::seconds answer_limit)
        : name_(std::move(name)), call_(std::move(call)), answer_limit_(answer_limit) {}
    std::string name_;
    PendingCall call_;
    std::chrono::seconds answer_limit_;
  };

  explicit Caller(CommandServices commands = {}, CallerOptions options = {}) : Caller(later, std::move(options)) {
    use(std::move(commands));
  }
  Caller(Later, CallerOptions options)
      : pools_(options.pools),
        app_(options.app ? std::move(options.app) : std::make_shared<LoopApp>()),
        answer_limit_(options.answer_limit),
        shut_down_limit_(options.shut_down_limit) {}
  ~Caller() { shut_down(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // (Re)builds the dispatcher with these command services; the account services stay.
  // The app reads its cloud settings here, so a case names them in the environment first.
  void use(CommandServices commands) {
    shut_down();
    agent_launches_ = commands.agent_launches.tasks;
    dispatcher = Dispatcher::create(command_table(commands, pools_.executors()), pools_.executors(), account);
  }

  // Shuts the dispatcher down on the app's main thread, as the app's exit does; the
  // destructor does it for cases that need no order of their own.
  void shut_down() {
    if (!dispatcher) return;
    app_->on_main([&] { dispatcher->shut_down(shut_down_limit_); });
    dispatcher.reset();
    // The agent launches' guards and renewals, as the app's shut-down ends them.
    agent_launches_->close();
    (void)agent_launches_->wait_idle(shut_down_limit_);
  }

  // Hands the call over.
  Pending start(const std::string& name, json::Json payload = json::Json::object(), bool with_window = true) {
    if (!dispatcher) {
      ADD_FAILURE() << "no dispatcher for " << name;
      return Pending(name, PendingCall{}, answer_limit_);
    }
    return Pending(name, start_call(*app_, *dispatcher, name, std::move(payload), with_window), answer_limit_);
  }

  // nullopt when the dispatcher declined the name.
  std::optional<Answer> call(const std::string& name, json::Json payload = json::Json::object(),
                             bool with_window = true, std::optional<std::chrono::seconds> limit = std::nullopt) {
    auto pending = start(name, std::move(payload), with_window);
    if (!pending.handled()) return std::nullopt;
    return pending.wait(limit);
  }

  // A call the dispatcher must take and answer; the case fails otherwise.
  Answer answer(const std::string& name, json::Json payload = json::Json::object()) {
    return start(name, std::move(payload)).wait();
  }

  runtime::RunTime run_time() const { return pools_.executors(); }

 private:
  runtime::Pools pools_;
  std::shared_ptr<LoopApp> app_;
  std::chrono::seconds answer_limit_;
  std::chrono::seconds shut_down_limit_;
  std::shared_ptr<runtime::TaskGroup> agent_launches_;

 public:
  LoopApp& app = *app_;
  // The app's account services, as the bodies see them.
  std::shared_ptr<AccountServices> account = AccountServices::create(pools_.executors());
  std::shared_ptr<Dispatcher> dispatcher;
};

}  // namespace vorlix::desktop::testing
