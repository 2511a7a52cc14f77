#include "vorlix/mail_pull/loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/log/log.h"
#include "vorlix/mail_pull/holder.h"
#include "vorlix/mail_pull/process_lease.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/session/store.h"

namespace vorlix::mail_pull {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::optional<std::string> current_token(const std::optional<std::string>& fallback) {
  if (auto stored = session::store::read(); stored && session::is_fresh(*stored) && !stored->access_token.empty()) {
    return stored->access_token;
  }
  if (fallback && !fallback->empty()) return *fallback;
  return std::nullopt;
}

namespace {

// Set once, from any thread; waiters on any executor wake then, later ones at once.
class Latch {
 public:
  explicit Latch(const asio::any_io_executor& executor) : channel_(executor) {}

  void set() {
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
    }
    changed_.notify_all();
    channel_.close();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  asio::awaitable<void> wait() {
    if (is_set()) co_return;
    (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  bool wait_blocking(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Waits until cancelled.
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

using LeaseTable = std::map<std::string, LostFlag>;

struct Owner {
  std::string kind, id;
  auto operator<=>(const Owner&) const = default;
};

}  // namespace

struct MailPull::Loop {
  Loop(runtime::RunTime r, MailPullSettings s, std::shared_ptr<FailureBook> b, std::string base,
       std::optional<std::string> token, std::string h)
      : rt(std::move(r)),
        settings(std::move(s)),
        book(std::move(b)),
        api_base(std::move(base)),
        api_token(std::move(token)),
        holder(std::move(h)),
        stop(rt.io),
        done(rt.io) {}

  runtime::RunTime rt;
  MailPullSettings settings;
  std::shared_ptr<FailureBook> book;
  std::string api_base;
  std::optional<std::string> api_token;
  std::string holder;
  Latch stop;  // asked to end
  Latch done;  // ended

  CloudAccess access(std::string token) const {
    return CloudAccess{cloud_client::Endpoint(api_base, settings.cloud_endpoint), std::move(token)};
  }
};

namespace {

using Loop = MailPull::Loop;

// The cycle's renewals: every `renew_every` from the start, the whole list of leases the
// cloud still renews; a lease it leaves out is lost from then on.
asio::awaitable<void> renew_ticker(std::shared_ptr<Loop> loop, LeaseApi api, std::shared_ptr<const LeaseTable> table) {
  std::vector<std::string> ids;
  for (const auto& [id, flag] : *table) ids.push_back(id);
  const auto& clock = loop->settings.clock;
  const auto start = clock->now();
  for (std::int64_t tick = 1;; ++tick) {
    if (!co_await clock->sleep_until(start + tick * loop->settings.loop.renew_every)) co_return;
    if (ids.empty()) {
      // Nothing left to keep alive; the cycle ends the task with its pulls.
      co_await park();
      co_return;
    }
    auto renewing = api.renew(loop->holder, ids);
    auto renewed = co_await std::move(renewing);
    if (!renewed) {
      log::warn("[mail-pull] renew 失败(下个周期重试) error={}", renewed.error().message);
      continue;
    }
    const std::set<std::string> kept(renewed->begin(), renewed->end());
    std::vector<std::string> still;
    for (auto& id : ids) {
      if (kept.contains(id)) {
        still.push_back(std::move(id));
        continue;
      }
      if (auto it = table->find(id); it != table->end()) it->second->store(true, std::memory_order_relaxed);
      log::warn("[mail-pull] 续租丢失(被回收/接管),停拉该邮箱 lease_id={}", id);
    }
    ids = std::move(still);
  }
}

struct CycleState {
  std::vector<MailboxLease> leases;
  std::shared_ptr<const LeaseTable> table;
  IngestClient ingest;
  // The turns to run, as indexes into `leases`: claim order, then each mailbox that gave
  // up its place with mail left, again at once, behind those waiting.
  std::vector<std::size_t> turns;
  std::size_t next = 0;
  // In the order the jobs finished, with the owner of each job's lease.
  std::vector<std::pair<Owner, MailboxStatusItem>> items;
};

// One of the cycle's pull slots: takes the next turn until none is left.
asio::awaitable<void> pull_slot(std::shared_ptr<Loop> loop, std::shared_ptr<CycleState> cycle) {
  while (cycle->next < cycle->turns.size()) {
    const auto index = cycle->turns[cycle->next++];
    const auto& lease = cycle->leases[index];
    auto found = cycle->table->find(lease.lease_id);
    LostFlag lost = found != cycle->table->end() ? found->second : std::make_shared<std::atomic<bool>>(false);
    auto others_waiting = [cycle] { return cycle->next < cycle->turns.size(); };
    LeasePull pulled;
    try {
      auto pulling = pull_lease(cycle->ingest, lease, lost, loop->settings.pull, loop->book, others_waiting);
      pulled = co_await std::move(pulling);
    } catch (const std::exception& e) {
      // Cancellation of the whole pull ends here too; anything else is the job's own end.
      log::debug("[mail-pull] job ended mailbox={} error={}", lease.mailbox_address, e.what());
      co_return;
    }
    // Still held and renewed: its next turn comes within this cycle, and its status with
    // the last one.
    if (pulled.unfinished) {
      cycle->turns.push_back(index);
      continue;
    }
    if (pulled.status) cycle->items.emplace_back(Owner{lease.owner_kind, lease.owner_id},
                                                 MailboxStatusItem{lease.binding_id, std::string(*pulled.status)});
  }
}

asio::awaitable<void> pull_all(std::shared_ptr<Loop> loop, std::shared_ptr<CycleState> cycle) {
  static_assert(kConcurrentPulls == 4);
  co_await (pull_slot(loop, cycle) && pull_slot(loop, cycle) && pull_slot(loop, cycle) && pull_slot(loop, cycle));
}

// One heartbeat per owner among the cycle's leases (in claim order), each with its own
// mailboxes' statuses.
asio::awaitable<void> report(const std::vector<MailboxLease>& leases, const CycleState& cycle,
                             const IngestClient& ingest) {
  std::vector<Owner> owners;
  for (const auto& lease : leases) {
    Owner owner{lease.owner_kind, lease.owner_id};
    if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(std::move(owner));
  }
  for (const auto& owner : owners) {
    std::vector<MailboxStatusItem> items;
    for (const auto& [item_owner, item] : cycle.items) {
      if (item_owner == owner) items.push_back(item);
    }
    auto sending = ingest.heartbeat_with_status(owner.kind, owner.id, std::move(items));
    auto sent = co_await std::move(sending);
    if (!sent) log::warn("[mail-pull] 心跳(带 mailboxStatus)失败 error={}", sent.error().debug());
  }
}

// Writes down the leases held now (none: removes the note); a failure only costs the
// hand-back after a crash, so it is logged and the cycle goes on.
asio::awaitable<void> note_held(const std::shared_ptr<Loop>& loop, std::vector<std::string> ids) {
  auto write = [ids = std::move(ids)] { return write_held_leases(ids); };
  auto written = co_await runtime::on_blocking(loop->rt.blocking, std::move(write));
  if (!written) log::warn("[mail-pull] 记录持有的租约失败 error={}", written.error().message);
}

enum class CycleEnd { next, stopped };

asio::awaitable<CycleEnd> run_cycle(std::shared_ptr<Loop> loop) {
  const auto fallback = loop->api_token;
  auto choose = [fallback] { return current_token(fallback); };
  auto token = co_await runtime::on_blocking(loop->rt.blocking, std::move(choose));
  if (!token) {
    log::debug("[mail-pull] 无可用 token(未登录/过期),本轮跳过");
    co_return CycleEnd::next;
  }
  const LeaseApi leases(loop->access(*token), loop->settings.cloud);
  const IngestClient ingest(loop->access(*token), loop->settings.cloud);

  // Leases this holder took before and never handed back (the app was killed in a
  // cycle) are handed back first, so the claim below can take their mailboxes at once.
  auto read_held = [] { return read_held_leases(); };
  auto left_over = co_await runtime::on_blocking(loop->rt.blocking, std::move(read_held));
  if (!left_over.empty()) {
    auto handing_back = leases.release(loop->holder, left_over);
    if (auto handed = co_await std::move(handing_back); handed) {
      log::info("[mail-pull] 已交还上次未释放的租约 count={}", left_over.size());
      co_await note_held(loop, {});
    } else {
      log::warn("[mail-pull] 交还上次未释放的租约失败(租约将随 TTL 自然过期) error={}", handed.error().message);
    }
  }

  auto claiming = leases.claim(loop->holder, loop->settings.loop.max_leases) || loop->stop.wait();
  auto claim = co_await std::move(claiming);
  if (claim.index() == 1) co_return CycleEnd::stopped;
  auto& claimed = std::get<0>(claim);
  if (!claimed) {
    log::warn("[mail-pull] claim 失败,本轮跳过 error={}", claimed.error().message);
    co_return loop->stop.is_set() ? CycleEnd::stopped : CycleEnd::next;
  }
  if (claimed->empty()) co_return loop->stop.is_set() ? CycleEnd::stopped : CycleEnd::next;
  log::info("[mail-pull] claimed leases count={}", claimed->size());

  std::vector<std::string> ids;
  auto table = std::make_shared<LeaseTable>();
  for (const auto& lease : *claimed) {
    ids.push_back(lease.lease_id);
    (*table)[lease.lease_id] = std::make_shared<std::atomic<bool>>(false);
  }
  co_await note_held(loop, ids);
  std::vector<std::size_t> turns(claimed->size());
  for (std::size_t i = 0; i < turns.size(); ++i) turns[i] = i;
  auto cycle = std::make_shared<CycleState>(CycleState{*claimed, table, ingest, std::move(turns), 0, {}});

  // The renewals run beside the pulls and end with them; a stop ends both (a stop that
  // came with the claim's answer finds nothing to pull).
  auto pulling = (pull_all(loop, cycle) || renew_ticker(loop, leases, table)) || loop->stop.wait();
  auto pulled = co_await std::move(pulling);
  (void)pulled;
  const bool stopped = loop->stop.is_set();

  auto limits = loop->settings.cloud;
  if (stopped) limits.lease = std::min(limits.lease, loop->settings.loop.release_on_stop);
  const LeaseApi releasing(loop->access(*token), limits);
  auto releasing_call = releasing.release(loop->holder, ids);
  if (auto released = co_await std::move(releasing_call); !released) {
    log::warn("[mail-pull] release 失败(租约将随 TTL 自然过期) error={}", released.error().message);
  } else {
    co_await note_held(loop, {});
  }
  if (stopped) co_return CycleEnd::stopped;
  co_await report(*claimed, *cycle, ingest);
  co_return CycleEnd::next;
}

asio::awaitable<void> run_mail_pull_loop(std::shared_ptr<Loop> loop) {
  struct Ended {
    Loop& loop;
    ~Ended() { loop.done.set(); }
  } ended{*loop};
  log::info("[mail-pull] loop started holder={}", loop->holder);
  for (;;) {
    if (loop->stop.is_set()) co_return;
    if (co_await run_cycle(loop) == CycleEnd::stopped) co_return;
    auto paused = co_await (loop->settings.clock->sleep_for(loop->settings.loop.pause) || loop->stop.wait());
    if (paused.index() == 1) co_return;
  }
}

}  // namespace

MailPull::MailPull(runtime::RunTime rt, MailPullSettings settings)
    : rt_(std::move(rt)),
      settings_(std::move(settings)),
      book_(std::make_shared<FailureBook>()),
      tasks_(runtime::TaskGroup::create()) {
  if (!settings_.clock) settings_.clock = runtime::steady_clock();
}

MailPull::~MailPull() { close(settings_.loop.stop_wait); }

bool MailPull::start(std::string api_base, std::optional<std::string> api_token, std::string holder) {
  std::lock_guard lock(mutex_);
  if (loop_ && !loop_->done.is_set()) return false;
  auto loop = std::make_shared<Loop>(rt_, settings_, book_, std::move(api_base), std::move(api_token),
                                     std::move(holder));
  // On a strand of its own: the cycle's concurrent pulls share its state.
  if (!tasks_->spawn(asio::make_strand(rt_.io), run_mail_pull_loop(loop))) return false;
  loop_ = std::move(loop);
  return true;
}

asio::awaitable<bool> MailPull::stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::exchange(loop_, nullptr);
  }
  if (!loop) co_return false;
  loop->stop.set();
  log::info("[mail-pull] loop aborted (logout/exit)");
  if (!co_await runtime::with_timeout(loop->done.wait(), settings_.loop.stop_wait)) {
    log::warn("[mail-pull] loop did not end within {} ms of its stop", settings_.loop.stop_wait.count());
  }
  co_return true;
}

void MailPull::close(std::chrono::milliseconds limit) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::exchange(loop_, nullptr);
  }
  if (loop) {
    loop->stop.set();
    (void)loop->done.wait_blocking(limit);
  }
  tasks_->close();
  (void)tasks_->wait_idle(limit);
}

bool MailPull::running() const {
  std::lock_guard lock(mutex_);
  return loop_ && !loop_->done.is_set();
}

}  // namespace vorlix::mail_pull
