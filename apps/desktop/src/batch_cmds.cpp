#include "batch_cmds.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent_tool_handler.h"
#include "vorlix/runtime/on_strand.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;

// What the workers of one batch share; it lives as long as the command.
struct Batch {
  std::vector<std::string> accounts;
  std::string task;
  bool known_task = false;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<launch::TaskResult> results;  // in the order the accounts finished
};

// One account: its browser launched, then the scenario on it. An unknown scenario is
// known before anything starts: no browser is launched for it.
asio::awaitable<launch::TaskResult> work_account(CallContext ctx, std::shared_ptr<AgentLaunches> agents,
                                                 std::shared_ptr<const DesktopRegistry> registry,
                                                 std::shared_ptr<Batch> batch, std::string account) {
  if (!batch->known_task) co_return batch_failure(account, unknown_template_text(batch->task));
  auto launching = launch_browser_agent(ctx, agents, account, batch_launch_config(account));
  auto launched = co_await std::move(launching);
  if (!launched) co_return batch_failure(account, launched.error().message);
  auto running = run_batch_task(ctx, registry, account, batch->task, launched->account_id);
  auto ran = co_await std::move(running);
  if (!ran) co_return batch_failure(account, std::move(ran.error()));
  co_return std::move(*ran);
}

// The account's result added to the list, then the totals sent with the whole list. One
// lock over all of it: two workers finishing together must neither count one result
// under the other's place in the list nor send the shorter list last.
void record(CallContext& ctx, Batch& batch, launch::TaskResult result) {
  std::lock_guard lock(batch.mutex);
  batch.results.push_back(std::move(result));
  launch::BatchProgress progress;
  progress.total = batch.accounts.size();
  progress.completed = batch.results.size();
  progress.failed = static_cast<std::uint64_t>(
      std::count_if(batch.results.begin(), batch.results.end(), [](const auto& r) { return !r.success; }));
  progress.results = batch.results;
  (void)ctx.app.emit_all(kBatchProgressEvent, progress.to_json());
}

// The processors this program may run on (its affinity, which `taskset` and container
// limits narrow), or the machine's count where that cannot be read.
std::uint64_t usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<std::uint64_t>(CPU_COUNT(&allowed));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

// Takes the next account in list order until none is left: one permit's worth of work.
asio::awaitable<void> worker(CallContext ctx, std::shared_ptr<AgentLaunches> agents,
                             std::shared_ptr<const DesktopRegistry> registry, std::shared_ptr<Batch> batch) {
  for (;;) {
    const std::size_t index = batch->next.fetch_add(1);
    if (index >= batch->accounts.size()) co_return;
    const std::string account = batch->accounts[index];
    std::optional<launch::TaskResult> result;
    try {
      auto working = work_account(ctx, agents, registry, batch, account);
      result = co_await std::move(working);
    } catch (const boost::system::system_error& e) {
      // The batch itself was cancelled: nobody waits for the answer any more.
      if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    // An account whose work ended by a fault still has its place in the answer.
    record(ctx, *batch, result ? std::move(*result) : batch_failure(account, kBatchTaskAborted));
  }
}

}  // namespace

std::uint64_t batch_permits(std::uint64_t concurrency) { return std::clamp<std::uint64_t>(concurrency, 1, kMaxBatchConcurrency); }

std::uint64_t batch_workers(std::uint64_t concurrency, std::size_t accounts, std::uint64_t processors) {
  return std::min<std::uint64_t>({batch_permits(concurrency), accounts, std::max<std::uint64_t>(processors, 1)});
}

launch::LaunchConfig batch_launch_config(const std::string& account_id) {
  launch::LaunchConfig config;
  config.profile_id = account_id;
  config.account_id = account_id;
  return config;
}

launch::TaskResult batch_failure(const std::string& account_id, std::string error) {
  launch::TaskResult result;
  result.account_id = account_id;
  // A failure is recorded even when the system's random source fails: then without an id.
  result.task_id = uuid::random_uuid().value_or(std::string());
  result.success = false;
  result.summary = kBatchTaskFailed;
  result.duration_ms = 0;
  result.error_message = std::move(error);
  return result;
}

TaskBody execute_batch_accounts(std::shared_ptr<AgentLaunches> agents, std::shared_ptr<const DesktopRegistry> registry) {
  return [agents, registry](CallContext ctx) -> asio::awaitable<Outcome> {
    auto batch = std::make_shared<Batch>();
    batch->accounts = ctx.args.texts("accountIds");
    batch->task = ctx.args.text("task");
    batch->known_task = batch_template(batch->task).has_value();
    const auto workers =
        batch_workers(ctx.args.unsigned_int("concurrency"), batch->accounts.size(), usable_processors());

    if (workers > 0) {
      // Each worker on a strand of its own: the accounts' work interleaves freely. The
      // group waits here, on the command's strand, where its cancellation arrives; each
      // worker gets it on its own strand.
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(here, std::declval<asio::awaitable<void>>(), asio::deferred));
      std::vector<Op> ops;
      ops.reserve(workers);
      for (std::uint64_t i = 0; i < workers; ++i) {
        const asio::any_io_executor strand = asio::make_strand(ctx.rt.io);
        auto work = worker(ctx, agents, registry, batch);
        ops.push_back(asio::co_spawn(here, runtime::on_strand(strand, std::move(work)), asio::deferred));
      }
      auto group = asio::experimental::make_parallel_group(std::move(ops));
      auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
      }
    }

    json::Json answer = json::Json::array();
    {
      std::lock_guard lock(batch->mutex);
      for (const auto& result : batch->results) answer.push_back(result.to_json());
    }
    co_return Outcome::resolve(std::move(answer));
  };
}

}  // namespace vorlix::desktop
