/*
 * Lists, closes and signals the browsers that run for accounts. Both close commands settle an
 * endpoint and a token in their own way, then meet in `terminate_browser_full`, which takes a
 * browser through sync, stop, exit report and registry removal in that order. `kill_browser` takes
 * none of those steps and just sends a signal. File, process and network work that blocks is
 * handed to `runtime::on_blocking`, so the command coroutines stay free while it runs. The
 * in-memory table and the shared registry are separate records: a completed close clears the
 * shared entry first, then the table.
 */
#include "browser_cmds.h"

#include <signal.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "account_services.h"
#include "browser_exit.h"
#include "running_browsers.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/sync_engine/final_sync.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/url/url.h"

namespace vorlix::desktop {

namespace asio = boost::asio;

namespace {

// Both callers get here after a close that returned success; the shared registry entry is already
// removed by then.
void forget_running(AccountServices& services, std::string_view account_id) { services.running.remove(account_id); }

}  // namespace

// The result holds pointers and lambdas that refer into `services`, so `services` must outlive
// every close started with it. `stop_limit` keeps its default of 10 seconds.
CloseDeps close_deps(AccountServices& services) {
  CloseDeps deps;
  deps.children = &services.launch.children;
  deps.registry = &services.sync;
  deps.cancel_login_assist = [&services](std::string_view account_id) { services.cancel_login_assist(account_id); };
  deps.confirm_exit = [&services](std::string_view owner, std::string_view session, const cloud_client::Endpoint& cloud,
                                  std::optional<std::string_view> token) {
    return services.exits.confirmed(owner, session, cloud, token);
  };
  return deps;
}

// Early failures return at once, while those met after the browser has stopped are kept in
// `result`, so that the remaining clean-up still runs. The arguments are taken by value because
// the coroutine uses them again after each suspension.
asio::awaitable<Status> terminate_browser_full(std::string account_id, cloud_client::Endpoint cloud,
                                               std::string token, runtime::RunTime rt, CloseDeps deps) {
  // Read before anything is stopped: the entry proves there is a browser to close, and its session
  // id is needed for the exit report at the end.
  auto read_entry = [account_id] { return browser_registry::get_browser_state(account_id); };
  auto entry = co_await runtime::on_blocking(rt.blocking, std::move(read_entry));
  if (!entry) co_return fail(fmt::format(kNoRunningBrowser, account_id));

  if (deps.cancel_login_assist) deps.cancel_login_assist(account_id);

  // A browser this process does not own is left exactly as it is: freezing its pages
  // or closing its coordinator for a close that cannot succeed would leave it offline
  // and unsynced.
  if (!deps.children->pid_of(account_id)) co_return fail(launch::kNoOwnedChild);

  // Sets close-managed, runs the final sync within 12 s, records its failure, closes.
  co_await sync_engine::before_close(*deps.registry, account_id);

  // A browser that did not stop keeps its registry entry, and no exit is recorded for its session.
  if (auto stopped = co_await launch::close_owned_child(*deps.children, account_id, deps.stop_limit); !stopped) {
    co_return stopped;
  }

  // Held rather than returned: even when this step fails, the session's exit must still be
  // recorded and the entry removed.
  Status result = co_await sync_engine::after_close(*deps.registry, account_id);

  // An entry without a session id has no server session to end, so the report is skipped and
  // `result` stands.
  if (entry->session_id && !entry->session_id->empty()) {
    auto owner = deps.registry->owner_for_account(account_id);
    // The owner the registry holds for the account comes first; the token is read for one only
    // when the registry has none.
    if (!owner) owner = sync_engine::owner_of(token);
    if (!owner) co_return fail(kExitIdentityUnknown);
    if (deps.confirm_exit) {
      // The lambda owns copies of all it needs, because it runs on another thread; the view of the
      // token it passes on points into its own copy.
      auto confirm = [fn = deps.confirm_exit, owner = *owner, session = *entry->session_id, cloud, token] {
        return fn(owner, session, cloud, std::optional<std::string_view>(token));
      };
      auto confirmed = co_await runtime::on_blocking(rt.blocking, std::move(confirm));
      // This text replaces an earlier error from `after_close`, so the caller sees the unconfirmed
      // exit.
      if (!confirmed) result = fail(kExitUnconfirmed);
    } else {
      // Without a confirm function the exit cannot be vouched for, so the close reports it as
      // unconfirmed instead of succeeding.
      result = fail(kExitUnconfirmed);
    }
  }

  // Reached with a failed `result` too, since the process has stopped by now and the entry would
  // describe a browser that is gone.
  auto remove = [account_id] { (void)browser_registry::remove_from_shared_state(account_id); };
  co_await runtime::on_blocking(rt.blocking, std::move(remove));
  co_return result;
}

// The range check comes before the lookups and the cast: 4294967295, for example, would turn into
// -1, which kill(2) takes as every process the caller may signal.
Status kill_known_browser(const launch::OwnedChildren& children, std::uint32_t pid) {
  // 0 would signal our own process group, and values above INT_MAX turn negative as a
  // pid_t, which kill(2) reads as a process group.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return fail(fmt::format(kKillFailed, pid, kNotOurBrowser));
  }
  // The children table is in memory and asked first; the shared state is read only for a pid that
  // is not in it.
  bool known = children.owns_pid(pid);
  if (!known) {
    for (const auto& [account, entry] : browser_registry::read_shared_state()) {
      if (browser_registry::browser_state_of(account, entry).pid == pid) {
        known = true;
        break;
      }
    }
  }
  if (!known) return fail(fmt::format(kKillFailed, pid, kNotOurBrowser));
  // A process already gone is no failure: the browser's monitor handles the exit.
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
    return fail(fmt::format(kKillFailed, pid, os_error_text(errno)));
  }
  // Success means the signal was sent or the process was already gone, not that the browser has
  // finished exiting.
  return {};
}

TaskBody get_running_browsers() {
  return [](CallContext ctx) -> asio::awaitable<Outcome> {
    auto list = [table = &ctx.services.running] {
      return running_browsers::list_running(*table, browser_registry::is_pid_alive);
    };
    auto browsers = co_await runtime::on_blocking(ctx.rt.blocking, std::move(list));
    json::Json out = json::Json::array();
    for (const auto& b : browsers) out.push_back(b.to_json());
    co_return Outcome::resolve(std::move(out));
  };
}

// The page supplies both the base and the token here. Text that is no URL is an invalid argument,
// while a readable URL outside production is refused; both are settled before the browser is
// touched.
TaskBody stop_account_browser(const cloud_client::Settings& cloud) {
  return [production = cloud.production](CallContext ctx) -> asio::awaitable<Outcome> {
    const auto account_id = ctx.args.text("accountId");
    const auto base = ctx.args.text("base");
    auto parsed = url::parse_absolute(base);
    if (!parsed) co_return Outcome::reject({FailureCode::invalid_argument, kApiBaseInvalid});
    auto host = url::parse_absolute(production.base());
    // Scheme and host must both match: the production host under http is refused just like another
    // host under https.
    if (parsed->scheme != "https" || !host || parsed->host != host->host) co_return Outcome::reject({FailureCode::refused, kProductionOnly});
    auto closed = co_await terminate_browser_full(account_id, production.at(base), ctx.args.text("jwt"), ctx.rt,
                                                  close_deps(ctx.services));
    if (!closed) co_return Outcome::reject({FailureCode::failed, closed.error().message});
    forget_running(ctx.services, account_id);
    co_return Outcome::resolve();
  };
}

// Takes only the account id from the caller; the token comes from the stored session. A missing or
// stale session is rejected before the close begins, so the browser keeps running.
TaskBody terminate_browser_agent(const cloud_client::Settings& cloud) {
  return [production = cloud.production](CallContext ctx) -> asio::awaitable<Outcome> {
    const auto account_id = ctx.args.text("accountId");
    auto read = [] { return session::store::read(); };
    auto stored = co_await runtime::on_blocking(ctx.rt.blocking, std::move(read));
    if (!stored || !session::is_fresh(*stored)) co_return Outcome::reject({FailureCode::signed_out, kSignInAgain});
    auto closed = co_await terminate_browser_full(account_id, production, stored->access_token, ctx.rt,
                                                  close_deps(ctx.services));
    if (!closed) co_return Outcome::reject({FailureCode::failed, closed.error().message});
    forget_running(ctx.services, account_id);
    co_return Outcome::resolve();
  };
}

TaskBody kill_browser() {
  return [](CallContext ctx) -> asio::awaitable<Outcome> {
    const auto pid = static_cast<std::uint32_t>(ctx.args.unsigned_int("pid"));
    auto kill = [children = &ctx.services.launch.children, pid] { return kill_known_browser(*children, pid); };
    auto killed = co_await runtime::on_blocking(ctx.rt.blocking, std::move(kill));
    if (!killed) co_return Outcome::reject({FailureCode::refused, killed.error().message});
    co_return Outcome::resolve();
  };
}

void start_registry_pruning(AccountServices& services) {
  // `services` is a parameter, not a capture: a coroutine's captures live in the lambda object,
  // which is gone once this function returns, while its parameters are kept in the coroutine
  // frame.
  auto prune = [](AccountServices& services) -> asio::awaitable<void> {
    auto work = [table = &services.running] {
      running_browsers::sync_shared_state_on_startup(*table, browser_registry::is_pid_alive);
    };
    co_await runtime::on_blocking(services.rt.blocking, std::move(work));
  };
  (void)services.background->spawn(services.rt.io, prune(services));
}

}  // namespace vorlix::desktop
