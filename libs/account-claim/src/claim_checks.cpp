// Checks the heartbeat and the access checks share.

#include "vorlix/account_claim/claim_checks.h"

#include "vorlix/runtime/blocking.h"

namespace vorlix::account_claim {

namespace asio = boost::asio;

// The check reads local files, so it runs on the blocking pool with its own runtime.
asio::awaitable<SyncOutcome> owner_check(asio::any_io_executor blocking, AccountRuntime runtime) {
  auto check = [runtime = std::move(runtime)] { return runtime.verify_local_owner(); };
  auto owned = co_await runtime::on_blocking(blocking, std::move(check));
  // Any failed check counts as binding_lost, which revokes; only its message is kept.
  if (!owned) co_return sync_fail(SyncErrc::binding_lost, std::move(owned.error().message));
  co_return SyncOutcome{};
}

// Blocked means no retry, but no revoke either.
SyncFailure signed_out(std::string message) { return SyncFailure{SyncErrc::blocked, std::move(message)}; }

}  // namespace vorlix::account_claim
