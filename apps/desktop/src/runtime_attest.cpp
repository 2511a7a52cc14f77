/*
 * Answers with the endpoint of an account's running browser once a chain of checks has passed; the
 * first failure ends the coroutine with its own error. The session's token and the recorded
 * browser's profile and process are inputs to the sync registry's checks, so both are read first,
 * on the blocking pool.
 */
#include "runtime_attest.h"

#include "vorlix/browser_registry/state.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/store.h"

namespace vorlix::desktop {

namespace asio = boost::asio;

asio::awaitable<ControlResult> runtime_attest(std::string account_id, AttestDeps deps) {
  auto read_session = deps.read_session ? deps.read_session : [] { return session::store::read(); };
  auto stored = co_await runtime::on_blocking(deps.rt.blocking, std::move(read_session));
  if (!stored || !session::is_fresh(*stored)) co_return command_registry::command_error(CommandErrc::credentials, "请重新登录客户端");
  const std::string token = stored->access_token;

  auto read_entry = [account_id] { return browser_registry::get_browser_state(account_id); };
  auto entry = co_await runtime::on_blocking(deps.rt.blocking, std::move(read_entry));
  if (!entry) co_return command_registry::command_error(CommandErrc::failed, "账号浏览器未启动");

  // The caller must set deps.sync, and the registry must outlive the coroutine, because this
  // reference is used across the suspensions below.
  const sync_engine::Registry& sync = *deps.sync;
  auto reuse = sync.verify_reuse(account_id, entry->profile_id, entry->pid, token);
  if (auto reusable = co_await std::move(reuse); !reusable) co_return command_registry::command_error(CommandErrc::refused, reusable.error().message);

  auto bound = sync.bound_instance_for(account_id, token, false);
  if (!bound) co_return command_registry::command_error(CommandErrc::refused, bound.error().message);
  auto access = sync.verify_bound_access(account_id, *bound);
  if (auto allowed = co_await std::move(access); !allowed) co_return command_registry::command_error(CommandErrc::refused, allowed.error().message);

  // Looked up again because the binding may have changed while the access check was suspended; the
  // reply takes its endpoint from this later look-up.
  auto confirmed = sync.bound_instance_for(account_id, token, false);
  if (!confirmed) co_return command_registry::command_error(CommandErrc::refused, confirmed.error().message);
  json::Json reply = json::Json::object();
  reply["accountId"] = account_id;
  reply["cdpUrl"] = confirmed->ws_endpoint();
  co_return reply;
}

}  // namespace vorlix::desktop
