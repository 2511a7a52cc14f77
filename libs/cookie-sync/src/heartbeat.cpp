// Keeping the claim alive (a heartbeat every 20 s), giving it up (revoke), ending a
// coordinator once (closed), and the login assistant's check before it acts
// (access_checks.cpp holds the checks themselves).

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "claim_checks.h"
#include "vorlix/cookie_sync/coordinator.h"
#include "vorlix/log/log.h"
#include "vorlix/login_assist/generations.h"
#include "vorlix/runtime/blocking.h"


namespace vorlix::cookie_sync {

namespace asio = boost::asio;

namespace {
constexpr auto kHeartbeatEvery = std::chrono::seconds(20);
constexpr char kNoRuntime[] = "浏览器运行会话缺失";

using detail::owner_check;
using detail::signed_out;
}  // namespace

namespace detail {

// Hands the ownership check to the blocking executor, with the runtime moved into the closure so
// the job owns what it uses. Whatever the check's own error was, callers see binding_lost with its
// message.
asio::awaitable<SyncOutcome> owner_check(asio::any_io_executor blocking, AccountRuntime runtime) {
  auto check = [runtime = std::move(runtime)] { return runtime.verify_local_owner(); };
  auto owned = co_await runtime::on_blocking(blocking, std::move(check));
  if (!owned) co_return sync_fail(SyncErrc::binding_lost, std::move(owned.error().message));
  co_return SyncOutcome{};
}

SyncFailure signed_out(const Error& error) { return SyncFailure{SyncErrc::blocked, error.message}; }

}  // namespace detail

// Each call makes its own strand, so tasks of one coordinator are not ordered against each other;
// state they share needs an atomic or status_mutex_.
void Coordinator::spawn(asio::awaitable<void> task) {
  // The strong reference is taken here, not when the task first runs: the caller may
  // drop the last one before that, and a task must never start on a freed coordinator.
  asio::co_spawn(asio::make_strand(env_.rt.io), std::move(task),
                 [account = account_id_, self = shared_from_this()](std::exception_ptr e) {
    // A null pointer means the task finished normally. Otherwise the exception is rethrown only to
    // read its text and ends here in the log.
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn("[cookie-sync] account={} task ended: {}", account, ex.what());
    } catch (...) {
      log::warn("[cookie-sync] account={} task ended", account);
    }
  });
}

void Coordinator::wake() { notify_.wake(); }

void Coordinator::start_heartbeat() {
  // exchange returns the old value, so of several racing callers only the one that saw false
  // starts the loop.
  if (heartbeat_started_.exchange(true, std::memory_order_acq_rel)) return;
  spawn(heartbeat_task());
}

// Sleeps before the first beat, so that beat comes 20 s after the start. A network failure is
// recorded and the loop tries again after the next sleep; any other failure revokes the claim and
// ends the loop.
asio::awaitable<void> Coordinator::heartbeat_task() {
  auto self = shared_from_this();  // the task keeps the coordinator alive
  while (!is_closed()) {
    co_await env_.clock->sleep(kHeartbeatEvery);
    // The coordinator may have been closed during the sleep; without this second look one more
    // beat would go out for it.
    if (is_closed()) co_return;
    auto beat = co_await heartbeat();
    if (beat) continue;
    if (network_failure(beat.error().kind)) {
      fail(beat.error(), true);
      continue;
    }
    revoke(beat.error());
    co_return;
  }
}

// Checks owner and token both before and after the request, because either can change while it is
// in flight. If the account signs out meanwhile, the beat fails as blocked even though a reply
// arrived, and the contact time stays as it was.
asio::awaitable<SyncOutcome> Coordinator::heartbeat() {
  auto runtime = runtime_copy();
  if (!runtime) co_return sync_fail(SyncErrc::failed, kNoRuntime);
  if (auto owned = co_await owner_check(env_.rt.blocking, *runtime); !owned) co_return owned;
  auto token = this->token();
  if (!token) co_return std::unexpected(signed_out(token.error()));
  auto reply = co_await runtime->heartbeat(env_.rt.blocking, *token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto again = this->token(); !again) co_return std::unexpected(signed_out(again.error()));
  if (auto owned = co_await owner_check(env_.rt.blocking, *runtime); !owned) co_return owned;
  last_contact_ms_.store(env_.clock->now_ms(), std::memory_order_release);
  {
    std::lock_guard lock(status_mutex_);
    // Only a real boolean true counts. A reply that is not an object, a missing member, or a
    // string such as "true" all give false, and get is not reached on a wrong type.
    status_.sync_paused = reply->is_object() && reply->value("syncPaused", json::Json(false)).is_boolean() &&
                          reply->value("syncPaused", json::Json(false)).get<bool>();
    status_.browser_bound = reply->is_object() && reply->value("browserBound", json::Json(false)).is_boolean() &&
                            reply->value("browserBound", json::Json(false)).get<bool>();
  }
  co_return SyncOutcome{};
}

void Coordinator::revoke(const SyncFailure& reason) {
  std::fputs(fmt::format("[cookie-sync] account={} revoke_reason={}\n", status().account_id, reason.message).c_str(),
             stderr);
  // The flags, the cancelled login assistance and the recorded failure all come before the wake
  // below, so a task it wakes finds them in place.
  revoked_.store(true, std::memory_order_release);
  restore_confirmed_.store(false, std::memory_order_release);
  Registry* reg = registry_;
  auto set_state = [reg](std::string_view account, std::string_view state, std::optional<std::string_view> why) {
    if (reg) reg->assistance_state(account, state, why);
  };
  (void)login_assist::cancel_login_assist(account_id_, set_state);
  record_failure(reason, false);
  notify_.wake();
}

// Runs its body once, however often it is called. It needs a living shared_ptr owner, as spawn and
// the owed entry both call shared_from_this(), so it cannot run from the destructor.
void Coordinator::closed() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  auto runtime = runtime_copy();
  auto token = this->token();
  if (runtime && !close_managed()) {
    if (token) {
      spawn(end_task(*runtime, *token));
    } else {
      // The claim stays held in the cloud until it times out unless someone ends it;
      // keep it owed so a later retry (with a fresh sign-in) can.
      log::warn("[cookie-sync] account={} claim end not sent: {}", account_id_, token.error().message);
      owe(UnsentEnd{account_id_, token.error().message, shared_from_this(), *runtime});
    }
  }
  notify_.wake();
  std::lock_guard lock(status_mutex_);
  status_.running = false;
  // An earlier error keeps its phase, so the status still shows why the coordinator stopped rather
  // than a plain close.
  if (!status_.error) status_.phase = "closed";
  status_.updated_at = env_.clock->now_ms();
}

// Takes runtime and token by value because the coroutine outlives the call that spawned it. Only a
// network failure is kept for a later retry; any other refusal is dropped without a log line.
asio::awaitable<void> Coordinator::end_task(AccountRuntime runtime, std::string token) {
  auto self = shared_from_this();
  auto ended = co_await runtime.end(env_.rt.blocking, token, std::nullopt);
  if (!ended && network_failure(ended.error().kind)) {
    log::warn("[cookie-sync] account={} claim end not sent: {}", account_id_, ended.error().message);
    owe(UnsentEnd{account_id_, ended.error().message, self, std::move(runtime)});
  }
}

void Coordinator::owe(UnsentEnd end) {
  // The list is held weakly: once its owner is gone, the unsent end is dropped.
  auto owed = owed_.lock();
  if (!owed) return;
  std::lock_guard lock(owed->mutex);
  owed->ends.push_back(std::move(end));
}

asio::awaitable<Status> Registry::verify_assistance(std::string account_id, std::string token) const {
  auto instance = bound_instance_for(account_id, token, true);
  if (!instance) co_return vorlix::fail(instance.error().message);
  // account_id is moved away only here, after the lookup above has used it.
  auto checked = verify_bound_access(std::move(account_id), std::move(*instance));
  co_return co_await std::move(checked);
}

}  // namespace vorlix::cookie_sync
