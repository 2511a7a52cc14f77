#pragma once
// The one door from the page into the native core: a table of named commands, each
// with its declared arguments, whether it runs inline on the event-loop thread or as
// a task on the run time, and its body.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "vorlix/json/json.h"
#include "vorlix/shell/app.h"
#include "vorlix/shell/ipc.h"

namespace vorlix::desktop {

struct Outcome {
  bool ok = true;
  json::Json value;  // the result, or the rejection value (usually a message string)

  static Outcome resolve(json::Json value = nullptr) { return {true, std::move(value)}; }
  static Outcome reject(std::string message) { return {false, json::Json(std::move(message))}; }
  static Outcome reject_value(json::Json value) { return {false, std::move(value)}; }
};

struct CallContext {
  shell::App& app;
  std::shared_ptr<shell::Window> window;  // the calling window, if any
  Args args;
};

using InlineBody = std::function<Outcome(CallContext&)>;
using Done = std::function<void(Outcome)>;
// A task body answers through `done`, now or later, from any thread.
using TaskBody = std::function<void(CallContext ctx, Done done)>;

enum class Runs { inline_, task };

struct CommandSpec {
  std::string name;
  Runs runs = Runs::task;
  std::vector<ArgSpec> args;
  InlineBody inline_body;  // for Runs::inline_
  TaskBody task_body;      // for Runs::task
};

inline std::string not_available(std::string_view name) {
  return "command not available in this build: " + std::string(name);
}

class Dispatcher {
 public:
  using TaskRunner = std::function<void(std::function<void()>)>;

  Dispatcher(std::vector<CommandSpec> table, TaskRunner run_task);

  // The shell's invoke handler: false for a name that is not in the table.
  bool handle(shell::App& app, shell::Invoke& call) const;

  bool knows(std::string_view name) const;
  const std::vector<CommandSpec>& table() const { return table_; }

 private:
  std::vector<CommandSpec> table_;
  std::unordered_map<std::string, const CommandSpec*> by_name_;
  TaskRunner run_task_;
};

}  // namespace vorlix::desktop
