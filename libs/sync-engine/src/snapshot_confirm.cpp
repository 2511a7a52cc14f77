// The coordinator's confirmation that a restored (or kept) jar is the cloud's set.

#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cookie_sync/restore.h"

namespace vorlix::sync_engine {

namespace asio = boost::asio;
using Jar = std::pair<std::vector<cookie_sync::CookieRecord>, std::size_t>;

// Compares the browser's jar with the restorable part of the cloud's set; only a match binds the
// instance, replaces the baseline and opens the way for sync passes.
asio::awaitable<Status> Coordinator::confirm_snapshot(std::vector<cookie_sync::CookieRecord> cookies, std::int64_t version,
                                                       bool restored, std::optional<Jar> just_read) {
  if (temporary_) {
    phase("disabled");
    co_return Status{};
  }
  phase("restoring");
  auto instance = instance_copy();
  if (!instance) co_return vorlix::fail("浏览器实例未绑定，已停止恢复");
  Result<Jar> jar = Jar{};
  if (just_read) {
    jar = std::move(*just_read);
  } else {
    jar = co_await cookie_sync::read_instance_cookies(env_, *instance);
  }
  if (!jar) co_return vorlix::fail("无法读取浏览器会话，尚未确认恢复");
  // Filtered by the current time, so a cookie that can't be restored now does not count as a
  // mismatch.
  auto expected = cookie_sync::restorable_cookies(cookies, env_.clock->now_ms());
  if (!cookie_sync::restored_matches(expected, jar->first)) {
    // With nothing bound, later passes and instance look-ups stop instead of using a conflicting
    // session.
    bind_instance(std::nullopt);
    co_return vorlix::fail("本地会话与云端快照存在冲突，已停止恢复和上传；请管理员核对账号身份后恢复会话");
  }
  bind_instance(*instance);
  {
    auto guard = co_await baseline_mutex_.lock();
    // The jar itself becomes the baseline, so the next pass reports only later changes. The idle
    // reply was matched against the old baseline and must go with it.
    baseline_ = jar->first;
    idle_jar_.reset();
  }
  const auto now = env_.clock->now_ms();
  std::lock_guard lock(status_mutex_);
  status_.version = version;
  status_.cookie_count = expected.size();
  status_.skipped_cookie_count = jar->second;
  // With nothing expected, both times stay empty and the phase is "empty", whatever `restored`
  // says.
  status_.last_restored_at = restored && !expected.empty() ? std::optional(now) : std::nullopt;
  status_.last_confirmed_at = !expected.empty() ? std::optional(now) : std::nullopt;
  status_.phase = expected.empty() ? "empty" : (restored ? "restored" : "verified");
  status_.updated_at = now;
  restore_confirmed_.store(true, std::memory_order_release);
  co_return Status{};
}

// Sets the baseline without confirming the restore. It waits for a running pass, which holds the
// same mutex throughout.
asio::awaitable<void> Coordinator::retain_cloud_baseline(std::vector<cookie_sync::CookieRecord> cookies) {
  auto guard = co_await baseline_mutex_.lock();
  baseline_ = std::move(cookies);
  idle_jar_.reset();
}

}  // namespace vorlix::sync_engine
