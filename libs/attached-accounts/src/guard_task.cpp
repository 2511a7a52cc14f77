/*
 * Runs one coroutine for each attached tab: it keeps a cloud grant alive with heartbeats until a
 * reason to end comes up, then cleans the parent's browser, releases the sync hold and sends a
 * receipt, in that order. AttachedGuard::start lists the guard in the shared group state and
 * spawns run_guard there. end_all reaches a running guard from outside through its stop flag and
 * its wakeup, then waits for the group. Reads of the browser registry and the session store go
 * through the blocking pool, so they do not hold up the coroutine's own thread.
 */
#include "guard_task.h"

#include <cstdio>
#include <list>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "calls.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/access_policy/access_policy.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"

namespace vorlix::attached_accounts {

namespace asio = boost::asio;
using json::Json;

namespace {

// Compares the session id, not just the entry's presence: a relaunched parent has an entry too,
// but under another session, and counts as gone.
bool parent_session_alive(const std::string& parent_id, const std::string& session_id) {
  auto entry = browser_registry::get_browser_state(parent_id);
  return entry && entry->session_id == session_id;
}

// The access token of a fresh stored session, if any.
std::optional<std::string> fresh_token() {
  auto s = session::store::read();
  if (s && session::is_fresh(*s)) return s->access_token;
  return std::nullopt;
}

// The cookies first (the parent's uploads must never see them), then the pages and the
// rest of the site data. Only in the very browser the tab was opened in.
asio::awaitable<Status> clean_parent_browser(AttachedGuard& g) {
  if (!g.instance) co_return vorlix::fail("浏览器实例未确认");
  if (auto same = co_await g.instance->verify(g.env.rt.blocking, cdp::HttpClient{}); !same) {
    co_return vorlix::fail(same.error().message());
  }
  const std::string http_base = "http://127.0.0.1:" + std::to_string(g.cdp_port);
  // A cookie failure is kept here instead of returned, so the site data step still runs; the
  // cookie error is then the one handed back.
  Status cookies;
  if (auto page = co_await cdp::cdp_connect(g.env.rt.blocking, http_base)) {
    auto deleted = co_await detail::delete_cookies_in(*page, g.cookie_domains);
    co_await cdp::close(std::move(*page));
    if (!deleted) cookies = vorlix::fail(deleted.error().message);
  } else {
    cookies = vorlix::fail(page.error().message());
  }
  access_policy::AccountStatePolicy policy;
  policy.allow_local_passkeys = true;
  // The page and site checks there compare lower-cased hosts.
  for (const auto& d : g.cookie_domains) policy.denied_domains.push_back(detail::domain_host(d));
  policy.denied_origins = g.origins;
  auto site = co_await access_policy::reconcile_account_state_at(g.env.rt.blocking, http_base, std::move(policy));
  if (!cookies) co_return cookies;
  co_return site;
}

}  // namespace

asio::awaitable<void> run_guard(std::shared_ptr<AttachedGuard> g) {
  using namespace asio::experimental::awaitable_operators;
  auto& clock = *g->env.timing.clock;
  const auto limit = g->env.timing.guard_request_limit;
  // Counted from the start, so a guard whose heartbeats never get through still has the full
  // grace. With 10 s turns and 90 s of grace the ninth turn ends it, as 9 x 10 = 90 and the test
  // below is >=.
  std::int64_t last_accepted = clock.now_ms();
  std::optional<std::string> token;
  std::string why = "stopped";
  for (;;) {
    // The test before the wait spares a guard stopped during its last turn another full sleep; the
    // one after it catches a stop that came while sleeping.
    if (!g->stop.load()) co_await (clock.sleep(g->env.timing.heartbeat_every) || g->wake.wait());
    if (g->stop.load()) break;
    auto alive_check = [g] { return parent_session_alive(g->parent_id, g->session_id); };
    if (!co_await runtime::on_blocking(g->env.rt.blocking, std::move(alive_check))) {
      why = "parent_gone";
      break;
    }
    auto read_token = [] { return fresh_token(); };
    token = co_await runtime::on_blocking(g->env.rt.blocking, std::move(read_token));
    bool ended = false;
    // Without a fresh token nothing is sent and last_accepted stands still, so being signed out
    // uses up the same grace as an unreachable cloud.
    if (token) {
      Json body = {{"executionTicket", g->execution_ticket}, {"sessionId", g->session_id}};
      auto beat = detail::post_json(g->grant, "heartbeat", std::move(body), *token, limit);
      auto reply = co_await std::move(beat);
      if (reply) last_accepted = clock.now_ms();
      // The cloud says the link is over (not just unreachable or busy).
      const int s = reply ? reply->status : reply.error().status;
      // The status is taken from whichever side of the result is there, so a refusal counts as a
      // reply or as an error. Any other failure, a 500 for example, only lets the grace run on.
      ended = s == 401 || s == 403 || s == 404 || s == 409 || s == 410;
    }
    if (ended) {
      why = "ended";
      break;
    }
    if (clock.now_ms() - last_accepted >= g->env.timing.heartbeat_grace.count()) {
      why = "expired";
      break;
    }
  }

  if (why == "stopped") {
    // Ended from outside before a turn of its own: the report goes out under the
    // signed-in user's token, when there is one.
    auto read_token = [] { return fresh_token(); };
    token = co_await runtime::on_blocking(g->env.rt.blocking, std::move(read_token));
  }
  auto cleaned = co_await clean_parent_browser(*g);
  // A failed cleanup keeps the hold: the account's cookies may still be in the jar.
  if (cleaned) g->release_hold();
  if (token) {
    Json body = {{"executionTicket", g->execution_ticket},
                 {"outcome", cleaned ? "succeeded" : "failed"},
                 {"sessionId", g->session_id}};
    auto receipt = detail::post_json(g->grant, "cleanup", std::move(body), *token, limit);
    auto reply = co_await std::move(receipt);
    if (!reply) std::fputs("[attached-guard] cleanup receipt not confirmed\n", stderr);
  }
  if (!cleaned) std::fputs("[attached-guard] site cleanup incomplete; manual cleanup required\n", stderr);
  if (g->env.guard_done) g->env.guard_done(why + (cleaned ? ":cleaned" : ":incomplete"));
}

// The coordinator is held weakly, so a guard that outlives it just drops the hold. The reset makes
// a second call do nothing.
void AttachedGuard::release_hold() {
  if (!hold) return;
  if (auto co = hold->coordinator.lock()) co->release_domains(hold->id);
  hold.reset();
}

// The mutex covers ending and guards. The list holds weak pointers, so it does not keep a finished
// guard alive.
struct AttachedGuards::State {
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  std::mutex mutex;
  bool ending = false;
  std::list<std::weak_ptr<AttachedGuard>> guards;
};

AttachedGuards::AttachedGuards() : state_(std::make_shared<State>()) {}

// Can block for about 15 seconds: up to 10 for the guards' own cleanup, then up to 5 for the
// cancelled ones.
AttachedGuards::~AttachedGuards() { end_all(std::chrono::seconds(10)); }

bool AttachedGuard::start(std::shared_ptr<AttachedGuard> guard) {
  if (!guard->env.guards) return false;
  auto state = guard->env.guards->state();
  {
    std::lock_guard lock(state->mutex);
    // The flag is tested and the guard listed under one lock: either end_all finds the guard in
    // the list, or the guard is refused here.
    if (state->ending) return false;
    state->guards.remove_if([](const std::weak_ptr<AttachedGuard>& w) { return w.expired(); });
    state->guards.push_back(guard);
  }
  // Copied out first, because the next statement moves guard away and the order in which its
  // arguments are evaluated is not fixed.
  auto io = guard->env.rt.io;
  return state->tasks->spawn(io, run_guard(std::move(guard)));
}

void AttachedGuards::end_all(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    for (auto& w : state_->guards) {
      if (auto g = w.lock()) {
        // Flag before wake: the woken guard tests stop at once and would take an ordinary turn if
        // it were not set yet.
        g->stop.store(true);
        g->wake.wake();
      }
    }
  }
  // Each guard cleans up and reports first; one that does not end in time is cancelled.
  if (!state_->tasks->wait_idle(limit)) log::warn("[attached-guard] guards still cleaning up at exit; cancelled");
  state_->tasks->close();
  (void)state_->tasks->wait_idle(std::chrono::seconds(5));
}

std::size_t AttachedGuards::running() const { return state_->tasks->running(); }

}  // namespace vorlix::attached_accounts
