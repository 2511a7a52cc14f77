#include "vorlix/login_assistant/commands.h"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/log/log.h"
#include "vorlix/login_assistant/failure_message.h"
#include "vorlix/login_work/login_lock.h"

namespace vorlix::login_assistant {

namespace {

using login_assistant::kAssistStartFailed;

// The assistant's task: runs the watcher to its end, writes the final state, answers
// a start still waiting, and releases the shop's lock last.
asio::awaitable<void> watcher_task(login_work::login_lock::LoginGuard guard, WatcherEnv env, AssistArgs args,
                                   std::shared_ptr<StartSlot> start, std::uint64_t generation) {
  const AssistHost host = env.host;
  const std::string shop = args.shop_id;
  AssistResult ended = std::unexpected(login_assistant::AssistFailure{});
  try {
    ended = co_await run_login_assist(std::move(env), std::move(args), start, generation);
  } catch (const std::exception& e) {
    // Cancelled with the run time, or a failure below: the assistant is gone either way.
    ended = std::unexpected(login_assistant::AssistFailure{});
    log::warn("[login_assist] watcher ended abnormally shop={}: {}", shop, e.what());
  }
  if (ended) {
    if (host.assistance_state) host.assistance_state(shop, "stopped", std::nullopt);
    start->send(std::string(kAssistStartFailed));
  } else {
    const auto text = login_assistant::assist_failure_message(ended.error());
    if (host.assistance_state) host.assistance_state(shop, "paused", text);
    start->send(text);
  }
  start.reset();
  (void)guard;  // dropped here, after the last state write
}

}  // namespace

asio::awaitable<Status> start_login_assist(WatcherEnv env, AssistArgs args) {
  auto guard = login_work::login_lock::acquire(env.locks, args.shop_id);
  if (!guard) co_return fail(kAssistAlreadyRunning);
  auto generation = login_work::stop_generation(env.generations, args.shop_id);
  if (!generation) co_return std::unexpected(generation.error());  // the guard goes with it

  auto start = std::make_shared<StartSlot>(env.rt.io);
  auto channel = start->channel();
  if (env.host.assistance_state) env.host.assistance_state(args.shop_id, "starting", std::nullopt);
  const auto io = env.rt.io;
  const auto tasks = env.tasks;
  const std::string shop = args.shop_id;
  const auto set_state = env.host.assistance_state;
  // The app ending refuses the assistant; the slot dropped unsent answers the start.
  if (!tasks->spawn(io, watcher_task(std::move(*guard), std::move(env), std::move(args), std::move(start), *generation))) {
    if (set_state) set_state(shop, "stopped", std::nullopt);
  }

  auto [ec, message] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(kAssistStartFailed);
  if (message) co_return fail(*message);
  co_return Status{};
}

Status stop_login_assist(const WatcherEnv& env, std::string_view shop_id) {
  return login_work::cancel_login_assist(env.generations, shop_id, env.host.assistance_state);
}

}  // namespace vorlix::login_assistant
