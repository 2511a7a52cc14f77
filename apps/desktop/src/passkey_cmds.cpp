/*
 * Connects the front end's passkey commands to the passkeys library. Both commands get their
 * dependencies from passkey_deps, and the library's result or error message becomes the command's
 * Outcome. The close callback holds AccountServices by reference, so the services must outlive any
 * operation that may still call it.
 */
#include "passkey_cmds.h"

#include "account_services.h"
#include "browser_cmds.h"
#include "vorlix/launch/owned_children.h"
#include "vorlix/log/log.h"
#include "vorlix/user_presence/user_presence.h"

namespace vorlix::desktop {

namespace asio = boost::asio;

namespace {

// The forced stop closes only the browser this process started for the account, and
// only while it is still the process the operation ran against.
asio::awaitable<void> close_own_browser(AccountServices& services, std::string account_id, std::uint32_t pid,
                                        cloud_client::Endpoint cloud, std::string token) {
  // The account's browser may have been restarted since the operation began. If the operation ran
  // against pid 4100 and the account now has 4200, the pids differ and the new browser is left
  // running; an account with no pid here is treated alike.
  const auto owned = services.launch.children.pid_of(account_id);
  if (!owned || *owned != pid) {
    log::warn("[passkeys] browser of {} was not started here as pid {}; not closing it", account_id, pid);
    co_return;
  }
  (void)co_await terminate_browser_full(std::move(account_id), std::move(cloud), std::move(token), services.rt,
                                        close_deps(services));
}

}  // namespace

passkeys::Deps passkey_deps(AccountServices& services, const cloud_client::Endpoint& production,
                            std::function<bool()> confirm) {
  auto deps = passkeys::default_deps();
  deps.slot = services.passkeys;
  deps.cloud = production;
  // An empty confirm selects the operating system's check, where only a return value of 1 counts
  // as confirmed.
  deps.confirm_presence = confirm ? std::move(confirm)
                                  : [] { return vorlix_verify_user_presence(passkeys::kPresenceReason) == 1; };
  // Not a coroutine itself: close_own_browser takes the account, endpoint and token by value, so
  // its own frame keeps them through the close.
  deps.close_browser = [&services](std::string account_id, std::uint32_t pid, cloud_client::Endpoint cloud,
                                   std::string token) {
    return close_own_browser(services, std::move(account_id), pid, std::move(cloud), std::move(token));
  };
  return deps;
}

TaskBody account_passkey_targets(const cloud_client::Settings& cloud) {
  return [production = cloud.production](CallContext ctx) -> asio::awaitable<Outcome> {
    auto listed = co_await passkeys::account_passkey_targets(ctx.rt, ctx.args.text("accountId"),
                                                             passkey_deps(ctx.services, production));
    if (!listed) co_return Outcome::reject({FailureCode::refused, listed.error().message});
    co_return Outcome::resolve(std::move(*listed));
  };
}

namespace {

asio::awaitable<Outcome> run_passkey_operation(CallContext ctx, cloud_client::Endpoint production,
                                               std::function<bool()> confirm) {
  // The passkey id and the name are optional, and whether they suit the purpose is not checked
  // here; the request goes to the library as given.
  passkeys::OperationRequest request{ctx.args.text("accountId"), ctx.args.text("targetId"), ctx.args.text("purpose"),
                                     ctx.args.opt_text("passkeyId"), ctx.args.opt_text("name")};
  auto deps = passkey_deps(ctx.services, production, std::move(confirm));
  auto done = co_await passkeys::manage_account_passkey(ctx.rt, std::move(request), std::move(deps));
  if (!done) co_return Outcome::reject({FailureCode::refused, done.error().message});
  co_return Outcome::resolve(std::move(*done));
}

}  // namespace

TaskBody manage_account_passkey(const cloud_client::Settings& cloud, std::function<bool()> confirm) {
  // Not a coroutine itself: the operation's frame owns its copies of what it uses.
  return [production = cloud.production, confirm](CallContext ctx) {
    // The endpoint and confirm are copied, not moved, so that the same TaskBody can be called
    // again.
    return run_passkey_operation(std::move(ctx), production, confirm);
  };
}

}  // namespace vorlix::desktop
