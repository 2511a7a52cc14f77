#include "guard_task.h"

#include <cstdio>
#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "calls.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/cookie_sync/coordinator.h"
#include "vorlix/cookie_sync/state_policy.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"

namespace vorlix::attached_accounts {

namespace asio = boost::asio;
using json::Json;

namespace {

// The guards still running, so the app's exit can end them with their cleanup.
struct Running {
  std::mutex mutex;
  std::list<std::weak_ptr<AttachedGuard>> guards;
};
Running& running() {
  static Running r;
  return r;
}

void forget(const AttachedGuard* guard) {
  std::lock_guard lock(running().mutex);
  running().guards.remove_if([&](const std::weak_ptr<AttachedGuard>& w) {
    auto g = w.lock();
    return !g || g.get() == guard;
  });
}

bool parent_session_alive(const std::string& parent_id, const std::string& session_id) {
  auto state = browser_registry::read_shared_state();
  auto it = state.find(parent_id);
  if (it == state.end()) return false;
  const auto* sid = detail::member(it->second, "sessionId");
  return sid && sid->is_string() && sid->get<std::string>() == session_id;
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
  Status cookies;
  if (auto page = co_await cdp::cdp_connect(g.env.rt.blocking, http_base)) {
    auto deleted = co_await detail::delete_cookies_in(*page, g.cookie_domains);
    co_await cdp::close(std::move(*page));
    if (!deleted) cookies = vorlix::fail(deleted.error().message);
  } else {
    cookies = vorlix::fail(page.error().message());
  }
  cookie_sync::AccountStatePolicy policy;
  policy.allow_local_passkeys = true;
  // The page and site checks there compare lower-cased hosts.
  for (const auto& d : g.cookie_domains) policy.denied_domains.push_back(detail::domain_host(d));
  policy.denied_origins = g.origins;
  auto site = co_await cookie_sync::reconcile_account_state_at(g.env.rt.blocking, http_base, std::move(policy));
  if (!cookies) co_return cookies;
  co_return site;
}

asio::awaitable<void> guard_task(std::shared_ptr<AttachedGuard> g) {
  using namespace asio::experimental::awaitable_operators;
  auto& clock = *g->env.timing.clock;
  const auto limit = g->env.timing.guard_request_limit;
  std::int64_t last_accepted = clock.now_ms();
  std::optional<std::string> token;
  std::string why = "stopped";
  for (;;) {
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
    if (token) {
      Json body = {{"executionTicket", g->execution_ticket}, {"sessionId", g->session_id}};
      auto beat = detail::post_json(g->grant, "heartbeat", std::move(body), *token, limit);
      auto reply = co_await std::move(beat);
      if (reply) last_accepted = clock.now_ms();
      // The cloud says the link is over (not just unreachable or busy).
      const int s = reply ? reply->status : reply.error().status;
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
  forget(g.get());
  if (g->env.guard_done) g->env.guard_done(why + (cleaned ? ":cleaned" : ":incomplete"));
}

}  // namespace

void AttachedGuard::release_hold() {
  if (!hold) return;
  if (auto co = hold->coordinator.lock()) co->release_domains(hold->id);
  hold.reset();
}

void AttachedGuard::start(std::shared_ptr<AttachedGuard> guard) {
  {
    std::lock_guard lock(running().mutex);
    running().guards.push_back(guard);
  }
  auto io = guard->env.rt.io;
  asio::co_spawn(asio::make_strand(io), guard_task(std::move(guard)), asio::detached);
}

asio::awaitable<void> end_attached_guards(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(running().mutex);
    for (auto& w : running().guards) {
      if (auto g = w.lock()) {
        g->stop.store(true);
        g->wake.wake();
      }
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(running().mutex);
      running().guards.remove_if([](const std::weak_ptr<AttachedGuard>& w) { return w.expired(); });
      if (running().guards.empty()) co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vorlix::attached_accounts
