/*
 * Looks up page calls in a command table and answers them through their responders. Task commands
 * start at once as coroutines in a task group, while the other two sorts share one queue that
 * drain_inline empties in arrival order. A blocking body marks that queue busy until its answer,
 * posted back to the main thread, clears the mark and drains further. The queue and its flags have
 * no lock, so they must stay on that thread.
 */
#include "dispatcher.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "vorlix/log/log.h"
#include "vorlix/shell/main_thread.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;

void answer(const std::shared_ptr<shell::Responder>& responder, Outcome outcome) {
  if (outcome.ok) {
    responder->resolve(std::move(outcome.value));
  } else {
    responder->reject(std::move(outcome.value));
  }
}

template <class Body, class... Arg>
Outcome run_body(const std::string& name, const Body& body, Arg&... arg) {
  // Calling an empty std::function would throw and come back as a plain failed; testing first
  // gives the caller unknown_command instead.
  if (!body) return Outcome::reject(not_available(name));
  try {
    return body(arg...);
  } catch (const std::exception& e) {
    return Outcome::reject({FailureCode::failed, e.what()});
  }
}

}  // namespace

void reject_call(const shell::Invoke& call, Rejection rejection) {
  answer(call.responder, Outcome::reject(std::move(rejection)));
}

std::shared_ptr<Dispatcher> Dispatcher::create(std::vector<CommandSpec> table, runtime::RunTime rt,
                                              std::shared_ptr<AccountServices> services) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(table), std::move(rt), std::move(services)));
}

Dispatcher::Dispatcher(std::vector<CommandSpec> table, runtime::RunTime rt, std::shared_ptr<AccountServices> services)
    : table_(std::move(table)), rt_(std::move(rt)), services_(std::move(services)), tasks_(runtime::TaskGroup::create()) {
  // The map points into table_, so the table must not grow or be reordered after this. For a
  // duplicate name emplace keeps the first entry.
  for (const auto& spec : table_) by_name_.emplace(spec.name, &spec);
}

bool Dispatcher::knows(std::string_view name) const { return by_name_.contains(std::string(name)); }

bool Dispatcher::handle(shell::App& app, shell::Invoke& call) {
  shell::assert_main_thread("Dispatcher::handle");
  auto it = by_name_.find(call.command);
  if (it == by_name_.end()) return false;
  const CommandSpec& spec = *it->second;
  if (stopped_) {
    answer(call.responder, Outcome::reject(shutting_down()));
    return true;
  }

  if (spec.runs != Runs::task) {
    inline_queue_.push_back(Pending{&spec, call});
    drain_inline(app);
    return true;
  }

  auto args = read_args(spec.name, call.payload, call.binary_payload, spec.args);
  if (!args) {
    answer(call.responder, Outcome::reject({FailureCode::invalid_argument, args.error().message}));
    return true;
  }
  if (!spec.task_body) {
    answer(call.responder, Outcome::reject(not_available(spec.name)));
    return true;
  }
  // The lambda captures nothing: its coroutine frame keeps the parameters after handle returns.
  // spec is only a reference into table_, so the table must outlive the task.
  auto body = [](const CommandSpec& spec, CallContext ctx,
                 std::shared_ptr<shell::Responder> responder) -> asio::awaitable<void> {
    Outcome outcome;
    try {
      outcome = co_await spec.task_body(std::move(ctx));
    } catch (const boost::system::system_error& e) {
      // Cancellation surfaces as operation_aborted and is reported as a shutdown. This handler
      // must precede the std::exception one, which would match the same error.
      outcome = e.code() == asio::error::operation_aborted ? Outcome::reject(shutting_down()) : Outcome::reject({FailureCode::failed, e.what()});
    } catch (const std::exception& e) {
      outcome = Outcome::reject({FailureCode::failed, e.what()});
    }
    answer(responder, std::move(outcome));
  };
  if (!tasks_->spawn(rt_.io, body(spec, CallContext{app, call.window, std::move(*args), rt_, *services_}, call.responder))) {
    answer(call.responder, Outcome::reject(shutting_down()));
  }
  return true;
}

// Runs queued inline commands in order until one has to wait on the blocking pool;
// its answer resumes the queue on the main thread.
void Dispatcher::drain_inline(shell::App& app) {
  while (!inline_busy_ && !inline_queue_.empty()) {
    Pending next = std::move(inline_queue_.front());
    inline_queue_.pop_front();
    const CommandSpec& spec = *next.spec;
    // Arguments are read when the command's turn comes; a bad set is answered and skipped, so the
    // commands behind it still run.
    auto args = read_args(spec.name, next.call.payload, next.call.binary_payload, spec.args);
    if (!args) {
      answer(next.call.responder, Outcome::reject({FailureCode::invalid_argument, args.error().message}));
      continue;
    }
    if (spec.runs == Runs::inline_) {
      CallContext ctx{app, next.call.window, std::move(*args), rt_, *services_};
      answer(next.call.responder, run_body(spec.name, spec.inline_body, ctx));
      continue;
    }
    // The answer comes back through the App's main loop, so the App must be owned by a
    // shared_ptr (it always is; tests hold their fakes that way too).
    inline_busy_ = true;
    auto weak_app = app.weak_from_this();
    // The dispatcher is held weakly and the body and name are copied below, because the pool may
    // run them after the dispatcher and its table are gone.
    auto self = weak_from_this();
    // The services stay while the body runs, whatever becomes of the App.
    asio::post(rt_.blocking, [self, weak_app, services = services_, body = spec.blocking_body, name = spec.name,
                              responder = next.call.responder, args = std::move(*args)]() mutable {
      Outcome outcome = run_body(name, body, args, *services);
      auto owner = weak_app.lock();
      // With the App gone there is no main loop to post to, so the answer leaves from the pool
      // thread and the queue is not resumed.
      if (!owner) return answer(responder, std::move(outcome));
      owner->post_to_main([self, weak_app, responder, outcome = std::move(outcome)]() mutable {
        answer(responder, std::move(outcome));
        auto dispatcher = self.lock();
        auto app = weak_app.lock();
        if (!dispatcher || !app) return;
        // Cleared after the answer, so the next queued command cannot overtake this one.
        dispatcher->inline_busy_ = false;
        dispatcher->drain_inline(*app);
      });
    });
  }
}

bool Dispatcher::shut_down(std::chrono::steady_clock::duration limit) {
  // Set first, so handle refuses calls from here on. The wait below covers the task group only; a
  // blocking body already posted sends its own answer when it ends.
  stopped_ = true;
  for (auto& pending : inline_queue_) answer(pending.call.responder, Outcome::reject(shutting_down()));
  inline_queue_.clear();
  tasks_->close();
  return tasks_->wait_idle(limit);
}

}  // namespace vorlix::desktop
