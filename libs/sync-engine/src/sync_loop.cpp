// The sync loop and one sync pass: read the browser's jar, compare it with the
// baseline the cloud last confirmed, and publish the difference under the claim. A
// publication is recorded on disk before it is sent and re-sent with the same request
// id until the cloud confirms it, so a crash or a lost reply never publishes twice.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/restore.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::sync_engine {

namespace asio = boost::asio;

namespace {

constexpr auto kLoopEvery = std::chrono::seconds(2);
constexpr auto kErrorBackoff = std::chrono::seconds(8);

// A blocking local-file step run off the run time's threads; its failure is a failed step
// unless `kind` says more.
template <class F>
asio::awaitable<account_claim::SyncOutcome> blocking_step(asio::any_io_executor blocking, F fn, account_claim::SyncErrc kind = account_claim::SyncErrc::failed) {
  auto done = co_await runtime::on_blocking(blocking, std::move(fn));
  if (!done) co_return account_claim::sync_fail(kind, std::move(done.error().message));
  co_return account_claim::SyncOutcome{};
}

std::unexpected<account_claim::SyncFailure> step_failed(std::string text) { return account_claim::sync_fail(account_claim::SyncErrc::failed, std::move(text)); }

}  // namespace

void Coordinator::start() {
  start_heartbeat();
  if (temporary_ || local_mode()) return;
  // One loop per coordinator, whoever calls start.
  if (loop_started_.exchange(true, std::memory_order_acq_rel)) return;
  spawn(loop_task(shared_from_this()));
}

asio::awaitable<void> Coordinator::loop_task(std::shared_ptr<Coordinator> self) {
  using namespace asio::experimental::awaitable_operators;
  while (!self->is_closed()) {
    co_await (self->env_.clock->sleep(kLoopEvery) || self->notify_.wait());
    if (self->is_closed()) co_return;
    (void)co_await self->sync(false);
    if (self->status().phase == "error") co_await self->env_.clock->sleep(kErrorBackoff);
  }
}

asio::awaitable<account_claim::SyncOutcome> Coordinator::sync(bool force) {
  if (local_mode()) co_return step_failed("浏览器正在使用本地会话，云同步尚未确认；不会覆盖或上传本地数据");
  if (temporary_) co_return step_failed("临时浏览器不上传会话");
  auto self = shared_from_this();
  auto guard = co_await baseline_mutex_.lock();
  if (is_closed()) co_return step_failed("浏览器已关闭，请重新启动后同步");
  // A revoked account stays revoked: a pass makes no cloud call for it and keeps the
  // reason already recorded, instead of refusing the same request every 2 s.
  if (is_revoked()) co_return step_failed(status().error.value_or("会话尚未通过恢复核验"));
  auto token = this->token();
  if (!token) {
    const account_claim::SyncFailure signed_out{account_claim::SyncErrc::blocked, token.error().message};
    fail(signed_out, false);
    co_return std::unexpected(signed_out);
  }
  const bool heartbeat_done = force || status().error.has_value();
  if (heartbeat_done) {
    if (auto beat = co_await heartbeat(); !beat) {
      const bool network = account_claim::network_failure(beat.error().kind);
      if (!network) revoke(beat.error());
      fail(beat.error(), network);
      co_return beat;
    }
  }
  account_claim::SyncOutcome result;
  if (auto runtime = runtime_copy()) {
    result = co_await sync_runtime(std::move(*runtime), baseline_, *token, heartbeat_done);
  } else {
    result = account_claim::sync_fail(account_claim::SyncErrc::blocked, "请升级并重新启动账号浏览器，不支持旧会话协议");
  }
  if (result) co_return result;
  const auto route = account_claim::route_sync_failure(result.error().kind);
  if (route.revoke) revoke(result.error());
  fail(result.error(), route.retryable);
  co_return result;
}

namespace {

// The upload in flight, or a new one of `local` on `version`; every retry of one
// upload sends the same request id and cookies.
account_claim::SyncResult<PendingUpload> pending_upload_of(std::mutex& mutex, std::optional<PendingUpload>& pending,
                                                           std::int64_t version,
                                                           std::vector<cookie_sync::CookieRecord> local) {
  std::lock_guard lock(mutex);
  if (!pending) {
    auto id = uuid::random_uuid();
    if (!id) return step_failed("上传意图未持久化");
    pending = PendingUpload{version, std::move(*id), std::move(local)};
  }
  return *pending;
}

// The cloud's confirmation of one upload.
struct Confirmed {
  json::Json reply;
  bool published = false;  // the cloud took a change (its version moved on)
};

// The upload recorded on disk before it is sent, its reply checked against the version
// it was sent on, and the device's receipt written.
asio::awaitable<account_claim::SyncResult<Confirmed>> publish_recorded(
    account_claim::AccountRuntime runtime, asio::any_io_executor blocking, std::string token,
    const std::vector<cookie_sync::CookieRecord>& baseline, PendingUpload pending) {
  {
    auto record = [runtime, pending] {
      return runtime.record_pending(pending.expected_version, pending.request_id, pending.cookies);
    };
    if (auto recorded = co_await blocking_step(blocking, std::move(record)); !recorded) {
      co_return std::unexpected(std::move(recorded.error()));
    }
  }
  auto reply =
      co_await runtime.publish(blocking, token, pending.expected_version, pending.request_id, baseline, pending.cookies);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto changed_it = reply->find("changed");
  if (changed_it == reply->end() || !changed_it->is_boolean()) co_return step_failed("同步回执缺少变化标识");
  auto version_it = reply->find("version");
  if (version_it == reply->end() || !version_it->is_number_integer() ||
      (version_it->is_number_unsigned() && version_it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    co_return step_failed("同步版本无效");
  }
  const bool published = changed_it->get<bool>();
  const auto confirmed = version_it->get<std::int64_t>();
  if (confirmed != pending.expected_version + (published ? 1 : 0)) co_return step_failed("同步回执版本异常");
  {
    auto finish = [runtime, pending, confirmed]() -> Status {
      if (auto local_receipt = runtime.record_local(confirmed, false, &pending.cookies); !local_receipt) {
        return local_receipt;
      }
      return runtime.clear_pending();
    };
    if (auto done = co_await blocking_step(blocking, std::move(finish)); !done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return Confirmed{std::move(*reply), published};
}

}  // namespace

asio::awaitable<account_claim::SyncOutcome> Coordinator::sync_runtime(account_claim::AccountRuntime runtime, std::vector<cookie_sync::CookieRecord>& baseline,
                                                      std::string token, bool heartbeat_done) {
  auto blocking = env_.rt.blocking;
  // The owner check is a few metadata reads and one small read of local files, done on
  // the pass's own thread: handed to the blocking pool and back, every idle pass paid
  // two thread wake-ups, more than the check itself.
  if (auto owned = runtime.verify_local_owner(); !owned) {
    co_return account_claim::sync_fail(account_claim::SyncErrc::binding_lost, std::move(owned.error().message));
  }
  if (!restore_confirmed()) co_return step_failed("会话尚未通过恢复核验");
  auto instance = instance_copy();
  if (!instance) co_return step_failed("实例未确认");
  // An idle jar is told by its reply's bytes alone: the reply the last pass found equal
  // to this baseline comes back unread, so nothing is parsed or compared.
  const auto hold_mark = hold_free_mark();
  const bool may_skip = hold_mark && !publish_local() && !pending_upload();
  // Chosen before the read: a temporary made by a conditional inside co_await is not
  // destroyed safely by the compiler.
  cookie_sync::JarReply last = may_skip ? idle_jar_ : nullptr;
  auto read = co_await cookie_sync::read_instance_cookies_since(env_, *instance, std::move(last), pass_link());
  if (!read) {
    // Another browser behind the port, or another process holding it: the binding is gone.
    if (read.error().another_browser) co_return account_claim::sync_fail(account_claim::SyncErrc::binding_lost, std::move(read.error().message));
    co_return step_failed(std::move(read.error().message));
  }
  std::vector<cookie_sync::CookieRecord> local;
  bool changed = false;
  if (read->jar) {
    idle_jar_.reset();
    if (read->jar->second != 0) co_return account_claim::sync_fail(account_claim::SyncErrc::blocked, "不支持丢弃分区 Cookie，已停止上传");
    local = without_held_back(read->jar->first, baseline);
    changed = publish_local() || !cookie_sync::diff_empty(cookie_sync::cookie_diff(baseline, local));
    // Kept only when no hold shaped `local`: then the jar itself equals the baseline.
    if (!changed && hold_mark && hold_free_mark() == hold_mark) idle_jar_ = read->reply;
  }

  // A jar known unchanged has nothing to publish: no upload was pending when it was read.
  if (!read->jar || (!pending_upload() && !changed)) {
    if (heartbeat_done) {
      auto reply = co_await runtime.heartbeat(blocking, token);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      receipt(*reply);
    }
    phase(status().sync_paused ? "admin_paused" : "unchanged");
    co_return account_claim::SyncOutcome{};
  }
  if (status().sync_paused) co_return account_claim::sync_fail(account_claim::SyncErrc::paused, "管理员已暂停账号同步，本地变化已保留");
  phase("uploading");
  const auto version = status().version;
  if (!version) co_return step_failed("同步基线缺失");
  auto pending = pending_upload_of(pending_mutex_, pending_, *version, std::move(local));
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  auto confirmed = co_await publish_recorded(runtime, blocking, token, baseline, *pending);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  baseline = pending->cookies;
  idle_jar_.reset();
  publish_local_.store(false, std::memory_order_release);
  receipt(confirmed->reply);
  const auto now = env_.clock->now_ms();
  std::lock_guard lock(status_mutex_);
  status_.cookie_count = pending->cookies.size();
  status_.last_confirmed_at = now;
  status_.updated_at = now;
  if (!is_revoked()) {
    status_.phase = confirmed->published ? "synced" : "unchanged";
    status_.error.reset();
    status_.retryable = false;
  }
  co_return account_claim::SyncOutcome{};
}

}  // namespace vorlix::sync_engine
