// Keeping the claim alive (a heartbeat every 20 s), giving it up (revoke), ending a
// coordinator once (closed), and the login assistant's check before it acts
// (access_checks.cpp holds the checks themselves).

#include <cstdio>

#include <fmt/format.h>

#include "vorlix/account_claim/claim_checks.h"
#include "registry_core.h"
#include "texts.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"


namespace vorlix::sync_engine {

namespace asio = boost::asio;

namespace {
// The pause runs from the end of one round to the start of the next, so beats are 20 s apart plus
// the time the calls take.
constexpr auto kHeartbeatEvery = std::chrono::seconds(20);
using detail::kNoRuntime;

using account_claim::owner_check;
using account_claim::signed_out;
}  // namespace


// False means the task was not taken and will not run; closed() relies on this to keep the claim's
// end owed.
bool Coordinator::spawn(asio::awaitable<void> task) { return core_->tasks->spawn(env_.rt.io, std::move(task)); }

void Coordinator::wake() { notify_.wake(); }

void Coordinator::start_heartbeat() {
  // The exchange lets one caller through, so repeated calls cannot start a second loop.
  if (heartbeat_started_.exchange(true, std::memory_order_acq_rel)) return;
  spawn(heartbeat_task(shared_from_this()));
}

// Holding `self` keeps the coordinator alive across the sleep, so a closed one may linger until
// the current sleep ends. A network failure is recorded and the loop goes on; any other failure
// revokes the coordinator and ends the loop.
asio::awaitable<void> Coordinator::heartbeat_task(std::shared_ptr<Coordinator> self) {
  while (!self->is_closed()) {
    co_await self->env_.clock->sleep(kHeartbeatEvery);
    // Checked again because the coordinator may have been closed during the sleep.
    if (self->is_closed()) co_return;
    auto beat = co_await self->heartbeat();
    if (beat) continue;
    if (account_claim::network_failure(beat.error().kind)) {
      self->fail(beat.error(), true);
      continue;
    }
    self->revoke(beat.error());
    co_return;
  }
}

// Owner and sign-in are checked both before and after the call, since either can change while it
// is under way. An answer counts as contact, and its flags are taken over, only if both still
// hold.
asio::awaitable<account_claim::SyncOutcome> Coordinator::heartbeat() {
  auto runtime = runtime_copy();
  if (!runtime) co_return account_claim::sync_fail(account_claim::SyncErrc::failed, kNoRuntime);
  if (auto owned = co_await owner_check(env_.rt.blocking, *runtime); !owned) co_return owned;
  auto token = this->token();
  if (!token) co_return std::unexpected(signed_out(token.error().message));
  auto reply = co_await runtime->heartbeat(env_.rt.blocking, *token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto again = this->token(); !again) co_return std::unexpected(signed_out(again.error().message));
  if (auto owned = co_await owner_check(env_.rt.blocking, *runtime); !owned) co_return owned;
  last_contact_ms_.store(env_.clock->now_ms(), std::memory_order_release);
  // The cloud answers again: ends owed from earlier get their next try.
  detail::retry_owed_soon(core_, env_.rt, false);
  {
    std::lock_guard lock(status_mutex_);
    // A missing member, or one that is not a boolean, reads as false: "syncPaused": "true" as text
    // does not pause. Testing the type first also keeps get<bool> from throwing. Each good beat
    // overwrites both flags, so a pause ends when the reply no longer carries it.
    status_.sync_paused = reply->is_object() && reply->value("syncPaused", json::Json(false)).is_boolean() &&
                          reply->value("syncPaused", json::Json(false)).get<bool>();
    status_.browser_bound = reply->is_object() && reply->value("browserBound", json::Json(false)).is_boolean() &&
                            reply->value("browserBound", json::Json(false)).get<bool>();
  }
  co_return account_claim::SyncOutcome{};
}

// The flags are set before the link is dropped and the waiters are woken, so whoever wakes up
// already sees the revocation. It does not send the claim's end; closed() is what does that.
void Coordinator::revoke(const account_claim::SyncFailure& reason) {
  std::fputs(fmt::format("[cookie-sync] account={} revoke_reason={}\n", status().account_id, reason.message).c_str(),
             stderr);
  revoked_.store(true, std::memory_order_release);
  restore_confirmed_.store(false, std::memory_order_release);
  if (core_->options.revoked) core_->options.revoked(account_id_);
  drop_link();
  record_failure(reason, false);
  notify_.wake();
}

// Only the first call has an effect. Without a managed close it sends the claim's end, or keeps it
// owed if there is no token or no task can run; with one, after_close does the sending.
void Coordinator::closed() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  auto runtime = runtime_copy();
  auto token = this->token();
  if (runtime && !close_managed()) {
    if (token) {
      // The app closing runs no tasks any more: the end is owed to its next start.
      if (!spawn(end_task(shared_from_this(), *runtime, *token))) owe(*runtime, "应用正在退出");
    } else {
      // The claim stays held in the cloud until it times out unless someone ends it;
      // keep it owed so a later retry (with a fresh sign-in) can.
      log::warn("[cookie-sync] account={} claim end not sent: {}", account_id_, token.error().message);
      owe(*runtime, token.error().message);
    }
  }
  drop_link();
  notify_.wake();
  std::lock_guard lock(status_mutex_);
  status_.running = false;
  // An earlier error keeps its own phase, so a failed final sync stays visible after the close.
  if (!status_.error) status_.phase = "closed";
  status_.updated_at = env_.clock->now_ms();
}

// Takes runtime and token by value because it runs on after closed() has returned. The end carries
// no version, as no final check was made on this path.
asio::awaitable<void> Coordinator::end_task(std::shared_ptr<Coordinator> self, account_claim::AccountRuntime runtime,
                                            std::string token) {
  auto ended = co_await runtime.end(self->env_.rt.blocking, token, std::nullopt);
  // Only a network failure is owed for a retry; any other refusal is dropped here, just as
  // retry_owed does.
  if (!ended && account_claim::network_failure(ended.error().kind)) {
    log::warn("[cookie-sync] account={} claim end not sent: {}", self->account_id_, ended.error().message);
    self->owe(std::move(runtime), ended.error().message);
  }
}

void Coordinator::owe(account_claim::AccountRuntime runtime, std::string reason) {
  // Owner, session flag and launch token go along because retry_owed asks for a fresh token with
  // them; the old token is not kept. An entry already owed for the same claim is replaced.
  detail::add_owed(*core_, UnsentEnd{account_id_, std::move(reason), std::move(runtime), owner_, had_session_,
                                     launch_token_, env_.clock->now_ms(), env_.clock});
  if (!core_->options.owed_ends_file) return;
  // Written down off this thread; once the registry runs no tasks, its close writes it.
  auto save = [](std::shared_ptr<detail::RegistryCore> core, asio::any_io_executor blocking) -> asio::awaitable<void> {
    // `core` arrives as a parameter, which lives in the coroutine's frame; a capture of the outer
    // lambda would be gone once owe returns.
    auto persist = [core] { detail::persist_owed(*core); };
    co_await runtime::on_blocking(blocking, std::move(persist));
  };
  (void)spawn(save(core_, env_.rt.blocking));
}

asio::awaitable<Status> Registry::verify_assistance(std::string account_id, std::string token) const {
  // Looked up before account_id is moved into the check below; without a bound instance the check
  // is not started.
  auto instance = bound_instance_for(account_id, token, true);
  if (!instance) co_return vorlix::fail(instance.error().message);
  auto checked = verify_bound_access(std::move(account_id), std::move(*instance));
  co_return co_await std::move(checked);
}

}  // namespace vorlix::sync_engine
