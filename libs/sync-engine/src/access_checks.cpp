// The checks made before anyone is let at an account's running browser: a second
// launch of the account (reuse), a program that asks the app to vouch for the browser,
// and the login assistant. Each reads the coordinator's state, never holds a lock
// across a wait, and says in its result why the browser may not be used.

#include "vorlix/account_claim/claim_checks.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/runtime/blocking.h"
#include "texts.h"

namespace vorlix::sync_engine {

namespace asio = boost::asio;

namespace {
// A heartbeat younger than this spares verify_bound_access a new one: with the last contact at
// 100000 ms, a check at 114999 relies on it and one at 115000 sends another.
constexpr std::int64_t kContactFreshMs = 15000;
using detail::kNoRuntime;
constexpr char kSessionChanged[] = "账号运行会话已变化，已停止自动化";

using account_claim::owner_check;
using account_claim::signed_out;
}  // namespace

// The checks that need no wait come first, then the directory, the heartbeat and the browser
// itself, and the first failure ends the call. The heartbeat goes through the copied runtime, not
// through the coordinator, so a refusal is only returned to the caller.
asio::awaitable<account_claim::SyncOutcome> Registry::verify_reuse(std::string account_id, std::string profile_id,
                                                                   std::uint32_t pid, std::string token) const {
  using account_claim::SyncErrc;
  using account_claim::sync_fail;
  auto co = find(account_id);
  if (!co) co_return sync_fail(SyncErrc::failed, "旧浏览器没有可信运行会话，请先关闭再启动");
  // A token whose owner cannot be told gives an empty string, as it does in the Coordinator
  // constructor. Two empty owners would compare equal here, but the later token() call refuses a
  // coordinator without an owner.
  const std::string owner = owner_of(token).value_or("");
  if (co->profile_id() != profile_id || co->owner() != owner || co->is_closed()) {
    co_return sync_fail(SyncErrc::failed, "已有浏览器归属无法确认，请先关闭旧窗口");
  }
  // Working on a copy lets the awaits below run without runtime_mutex_; a bind_runtime during them
  // does not change what is being checked.
  auto runtime = co->runtime_copy();
  if (!runtime) co_return sync_fail(SyncErrc::failed, "旧浏览器不支持账号隔离协议，请先关闭");
  const auto& env = co->env();
  if (auto owned = co_await owner_check(env.rt.blocking, *runtime); !owned) co_return std::unexpected(owned.error());
  auto bearer = co->token();
  if (!bearer) co_return std::unexpected(signed_out(bearer.error().message));
  if (auto beat = co_await runtime->heartbeat(env.rt.blocking, *bearer); !beat) co_return std::unexpected(beat.error());
  auto instance = co->instance_copy();
  if (!instance) co_return sync_fail(SyncErrc::failed, "浏览器实例尚未确认");
  if (auto same = co_await instance->verify(env.rt.blocking, env.http); !same) {
    co_return std::unexpected(account_claim::failure_of(same.error()));
  }
  if (auto proven = co_await instance->verify_process(env.rt.blocking, pid); !proven) {
    co_return std::unexpected(account_claim::failure_of(proven.error()));
  }
  co_return account_claim::SyncOutcome{};
}

asio::awaitable<Status> Registry::verify_bound_access(std::string account_id, cdp::BrowserInstance instance) const {
  auto co = find(account_id);
  if (!co) co_return vorlix::fail(kNoRuntime);

  enum class Verdict { retry, revoke };
  // Yields nothing when access may go on, else the failure and how to record it. It captures by
  // reference, which holds because `check` and all it refers to live in this coroutine's frame
  // until the await below ends.
  auto check = [&]() -> asio::awaitable<std::optional<std::pair<account_claim::SyncFailure, Verdict>>> {
    const auto now = co->env().clock->now_ms();
    const auto last = co->last_contact_ms();
    // A clock that went backwards never counts as a recent heartbeat.
    if (last == 0 || now < last || now - last >= kContactFreshMs) {
      if (auto beat = co_await co->heartbeat(); !beat) {
        // The kind is read before the error is moved into the pair. A network kind says nothing
        // about the claim, so it may be retried; other refusals withdraw it.
        const bool network = account_claim::network_failure(beat.error().kind);
        co_return std::pair{std::move(beat.error()), network ? Verdict::retry : Verdict::revoke};
      }
    }
    if (auto same = co_await instance.verify(co->env().rt.blocking, co->env().http); !same) {
      auto e = account_claim::failure_of(same.error());
      // Here the default is the other way round: only a lost binding revokes, while other
      // failures, such as a browser that does not answer, stay retryable.
      const bool lost = e.kind == account_claim::SyncErrc::binding_lost;
      co_return std::pair{std::move(e), lost ? Verdict::revoke : Verdict::retry};
    }
    if (auto t = co->token(); !t) co_return std::pair{signed_out(t.error().message), Verdict::revoke};
    auto runtime = co->runtime_copy();
    if (!runtime) co_return std::pair{account_claim::SyncFailure{account_claim::SyncErrc::failed, kNoRuntime}, Verdict::revoke};
    if (auto owned = co_await owner_check(co->env().rt.blocking, *runtime); !owned) {
      co_return std::pair{std::move(owned.error()), Verdict::revoke};
    }
    // Looked up again after the last wait, since begin() may have put a newer coordinator in place
    // meanwhile. Comparing pointers catches that even though the account id is the same.
    auto current = find(account_id);
    if (current != co || co->is_closed() || co->is_revoked()) {
      co_return std::pair{account_claim::SyncFailure{account_claim::SyncErrc::failed, kSessionChanged}, Verdict::revoke};
    }
    co_return std::nullopt;
  };
  auto failed = co_await check();
  if (!failed) co_return Status{};
  // The verdict is applied in this one place. If the account was revoked during the check, fail()
  // leaves the earlier reason standing.
  if (failed->second == Verdict::retry) {
    co->fail(failed->first, true);
  } else {
    co->revoke(failed->first);
  }
  co_return vorlix::fail(failed->first.message);
}

}  // namespace vorlix::sync_engine
