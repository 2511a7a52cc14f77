#pragma once
// The one door from the page into the native core: a table of named commands, each
// with its declared arguments, where its body runs, and the body.
//
// - inline: on the main thread, answered at once (bodies that only touch memory or
//   windows).
// - inline_blocking: in the same arrival order as the inline commands, but on the
//   blocking pool, so a body that waits (the session lock) never freezes the window;
//   inline commands that arrive meanwhile wait their turn.
// - task: a coroutine on a strand of the run time's I/O pool, with a cancellation
//   slot; nothing else waits for it.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "args.h"
#include "vorlix/failure_codes/failure_code.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/ipc.h"

namespace vorlix::desktop {

using failure_codes::FailureCode;

// Why a command failed: the code the page (and the command line) decides by, and the
// words, which only travel along.
struct Rejection {
  FailureCode code;
  std::string message;
};

struct Outcome {
  bool ok = true;
  // The result, or the rejection {"code", "message"} (and any members a command adds).
  json::Json value;

  static Outcome resolve(json::Json value = nullptr) { return {true, std::move(value)}; }
  static Outcome reject(Rejection rejection) { return reject(std::move(rejection), json::Json::object()); }
  // A rejection with members of the command's own beside the code and the message (the
  // launch's "retryable", a download's "cause").
  static Outcome reject(Rejection rejection, json::Json more) {
    json::Json value = json::Json::object();
    value["code"] = std::string(failure_codes::failure_code_name(rejection.code));
    value["message"] = std::move(rejection.message);
    for (auto& [key, member] : more.items()) value[key] = std::move(member);
    return {false, std::move(value)};
  }
};

class AccountServices;

// What a body gets. `app` is valid while the body runs: the dispatcher's shut-down
// cancels and waits for every task before the App goes away; `services` outlives every
// task (the app closes it after the dispatcher, before the run time stops).
struct CallContext {
  shell::App& app;
  std::shared_ptr<shell::Window> window;  // the calling window, if any
  Args args;
  runtime::RunTime rt;
  AccountServices& services;
};

using InlineBody = std::function<Outcome(CallContext&)>;
// Blocking bodies see only their arguments and the account services: they may still be
// running on the blocking pool after the App has gone (the services stay until the
// pools have stopped).
using BlockingBody = std::function<Outcome(const Args&, AccountServices&)>;
using TaskBody = std::function<boost::asio::awaitable<Outcome>(CallContext ctx)>;

enum class Runs { inline_, inline_blocking, task };

struct CommandSpec {
  std::string name;
  Runs runs = Runs::task;
  std::vector<ArgSpec> args;
  InlineBody inline_body;      // for Runs::inline_
  TaskBody task_body;          // for Runs::task
  BlockingBody blocking_body;  // for Runs::inline_blocking
};

// A cloud call that answered with an error `status`: a refused sign-in is its own code;
// the status travels beside the message either way, for the page to decide by.
inline Outcome cloud_rejection(int status, std::string message) {
  const FailureCode code = status == 401 ? FailureCode::signed_out : FailureCode::cloud_failed;
  return Outcome::reject({code, std::move(message)}, json::Json{{"status", status}});
}

// A cloud call that answered `status` with a reply the command cannot use (not the JSON it
// should be): the status travels beside the message.
inline Outcome cloud_reply_rejection(int status, std::string message) {
  return Outcome::reject({FailureCode::cloud_failed, std::move(message)}, json::Json{{"status", status}});
}

inline Rejection not_available(std::string_view name) {
  return {FailureCode::unknown_command, "command not available in this build: " + std::string(name)};
}

// Answers `call` with a rejection, in the form every command's rejection has.
void reject_call(const shell::Invoke& call, Rejection rejection);

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> create(std::vector<CommandSpec> table, runtime::RunTime rt,
                                            std::shared_ptr<AccountServices> services);

  // The shell's invoke handler, on the main thread: false for a name that is not in
  // the table.
  bool handle(shell::App& app, shell::Invoke& call);

  // Stops taking commands (later calls are rejected), cancels running tasks and waits
  // up to `limit` for them to end. Main thread. True when every task has ended.
  bool shut_down(std::chrono::steady_clock::duration limit);

  bool knows(std::string_view name) const;
  const std::vector<CommandSpec>& table() const { return table_; }
  std::size_t tasks_running() const { return tasks_->running(); }

 private:
  Dispatcher(std::vector<CommandSpec> table, runtime::RunTime rt, std::shared_ptr<AccountServices> services);

  struct Pending {
    const CommandSpec* spec;
    shell::Invoke call;
  };
  void drain_inline(shell::App& app);

  std::vector<CommandSpec> table_;
  std::unordered_map<std::string, const CommandSpec*> by_name_;
  runtime::RunTime rt_;
  std::shared_ptr<AccountServices> services_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
  // Inline commands in arrival order; touched on the main thread only.
  std::deque<Pending> inline_queue_;
  bool inline_busy_ = false;
  bool stopped_ = false;
};

inline constexpr char kShuttingDown[] = "the app is shutting down";
inline Rejection shutting_down() { return {FailureCode::shutting_down, kShuttingDown}; }

}  // namespace vorlix::desktop
