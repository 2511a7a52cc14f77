#include "dispatcher.h"

namespace vorlix::desktop {
namespace {

void answer(const shell::Invoke& call, Outcome outcome) {
  if (outcome.ok) {
    call.responder->resolve(std::move(outcome.value));
  } else {
    call.responder->reject(std::move(outcome.value));
  }
}

}  // namespace

Dispatcher::Dispatcher(std::vector<CommandSpec> table, TaskRunner run_task)
    : table_(std::move(table)), run_task_(std::move(run_task)) {
  for (const auto& spec : table_) by_name_.emplace(spec.name, &spec);
}

bool Dispatcher::knows(std::string_view name) const { return by_name_.contains(std::string(name)); }

bool Dispatcher::handle(shell::App& app, shell::Invoke& call) const {
  auto it = by_name_.find(call.command);
  if (it == by_name_.end()) return false;
  const CommandSpec& spec = *it->second;

  if (spec.runs == Runs::inline_) {
    auto args = read_args(spec.name, call.payload, call.binary_payload, spec.args);
    if (!args) {
      answer(call, Outcome::reject(args.error().message));
      return true;
    }
    CallContext ctx{app, call.window, std::move(*args)};
    answer(call, spec.inline_body ? spec.inline_body(ctx) : Outcome::reject(not_available(spec.name)));
    return true;
  }

  // A task owns the whole call; nothing waits for it or cancels it.
  run_task_([&app, &spec, call]() mutable {
    auto args = read_args(spec.name, call.payload, call.binary_payload, spec.args);
    if (!args) return answer(call, Outcome::reject(args.error().message));
    if (!spec.task_body) return answer(call, Outcome::reject(not_available(spec.name)));
    auto responder = call.responder;
    spec.task_body(CallContext{app, call.window, std::move(*args)}, [responder](Outcome outcome) {
      if (outcome.ok) {
        responder->resolve(std::move(outcome.value));
      } else {
        responder->reject(std::move(outcome.value));
      }
    });
  });
  return true;
}

}  // namespace vorlix::desktop
