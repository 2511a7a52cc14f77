// The final sync of a verified close: publish until the jar equals the confirmed
// baseline, freeze the pages and close the workers so nothing changes any more, check
// the jar once more and record the version another device may take over from.

#include "vorlix/sync_engine/final_sync.h"

#include <cctype>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorlix/cookie_sync/restore.h"
#include "vorlix/json/member.h"


namespace vorlix::sync_engine {

namespace asio = boost::asio;

namespace {

// Covers the whole of close_steps, flush, freeze and re-check together: before_close races the
// steps against one sleep of this length, so a slow flush leaves less time for the rest.
constexpr auto kCloseLimit = std::chrono::seconds(12);
constexpr int kFlushAttempts = 3;
// Ten looks with a 50 ms gap after each give closed workers about half a second to leave the
// target list, plus the time of the calls themselves.
constexpr int kSettleLooks = 10;
constexpr auto kSettleGap = std::chrono::milliseconds(50);
constexpr char kCloseTimeout[] = "关闭前上传超时，最后一次变更尚未确认；本地会话已保留";

// The id becomes the last part of a page's socket path, so a character such as '/' or '?' would
// change which path is opened. An empty id is refused too, which covers a target without a
// targetId.
bool valid_target_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

json::Json target_param(const std::string& id) {
  json::Json params = json::Json::object();
  params["targetId"] = id;
  return params;
}

std::string unfreezable(const std::string& type) { return "存在无法冻结的浏览器任务(" + type + ")，已停止移交"; }

// Entries without a textual targetId are left out, and a listing of the wrong shape gives an empty
// set instead of an error.
std::set<std::string> target_ids(const json::Json& listing) {
  std::set<std::string> out;
  if (!listing.is_object()) return out;
  auto infos = listing.find("targetInfos");
  if (infos == listing.end() || !infos->is_array()) return out;
  for (const auto& t : *infos) {
    if (auto id = json::text_member(t, "targetId")) out.insert(std::move(*id));
  }
  return out;
}

// The page's connection is handed to `held`: the browser drops a page's network
// emulation as soon as the connection that set it closes.
asio::awaitable<Status> freeze_page(cookie_sync::SyncEnv env, std::string page_ws, std::vector<cdp::CdpSession>& held) {
  auto page = co_await cdp::cdp_connect(env.rt.blocking, page_ws);
  if (!page) co_return vorlix::fail(page.error().message());
  json::Json offline = {{"downloadThroughput", 0}, {"latency", 0}, {"offline", true}, {"uploadThroughput", 0}};
  // The order matters: the network is cut before the page is frozen, and the first step that fails
  // ends the sequence.
  const std::vector<std::pair<std::string, json::Json>> steps = {
      {"Network.enable", json::Json::object()},
      {"Network.emulateNetworkConditions", offline},
      {"Page.setWebLifecycleState", json::Json{{"state", "frozen"}}},
  };
  for (const auto& [method, params] : steps) {
    if (auto sent = co_await cdp::send_recv(*page, method, params); !sent) co_return vorlix::fail(sent.error().message());
  }
  // Reached only when all three steps succeeded. Sessions of pages frozen earlier stay in `held`
  // even if a later page fails, so the caller has to release them on failure as well.
  held.push_back(std::move(*page));
  co_return Status{};
}

// Works in three passes: freeze the pages and collect the workers, close the workers, then list
// the targets again until what remains is the first listing without the workers. Any error stops
// it at once and leaves pages already frozen in `held`.
asio::awaitable<Status> quiesce_on(cookie_sync::SyncEnv env, cdp::BrowserInstance instance, cdp::CdpSession& browser,
                                   std::vector<cdp::CdpSession>& held) {
  auto first = co_await cdp::send_recv(browser, "Target.getTargets", json::Json::object());
  if (!first) co_return vorlix::fail(first.error().message());
  std::set<std::string> workers;
  const auto& endpoint = instance.ws_endpoint();
  auto infos = first->is_object() ? first->find("targetInfos") : first->end();
  if (first->is_object() && infos != first->end() && infos->is_array()) {
    for (const auto& t : *infos) {
      const auto type = json::text_member(t, "type").value_or("");
      const auto url = json::text_member(t, "url").value_or("");
      // Skipped targets are neither frozen nor closed, but their ids still count in `expected`
      // below, so they have to be there in the later listings too.
      if (type == "browser" || (type == "browser_ui" && url.starts_with("chrome://"))) continue;
      const bool freeze = type == "page" || type == "iframe" || type == "background_page";
      const bool close = type == "worker" || type == "shared_worker" || type == "service_worker";
      // An unknown kind of target stops the handover, since it could go on changing cookies. A
      // missing type reads as "" and ends here as well.
      if (!freeze && !close) co_return vorlix::fail(unfreezable(type));
      const auto id = json::text_member(t, "targetId").value_or("");
      if (!valid_target_id(id)) co_return vorlix::fail("页面标识无效");
      // Workers are only noted here and closed after the loop, when the pages that could start
      // them again are already offline and frozen.
      if (close) {
        workers.insert(id);
        continue;
      }
      const auto at = endpoint.find("/devtools/browser/");
      if (at == std::string::npos) co_return vorlix::fail("浏览器地址无效");
      auto page_ws = endpoint.substr(0, at) + "/devtools/page/" + id;
      if (auto frozen = co_await freeze_page(env, std::move(page_ws), held); !frozen) co_return frozen;
    }
  }
  for (const auto& id : workers) {
    auto closed = co_await cdp::send_recv(browser, "Target.closeTarget", target_param(id));
    if (!closed) co_return vorlix::fail(closed.error().message());
    // A reply alone is not enough; the browser must also say success is true.
    if (!json::true_member(*closed, "success")) {
      co_return vorlix::fail("后台浏览器任务未停止，已停止移交");
    }
  }
  // With a first listing of {P1, W1} and W1 a worker, `expected` is {P1}. A look at {P1, W1} waits
  // for the next one, {P1} succeeds, and {P1, W2} fails at once because W2 is new.
  std::set<std::string> expected = target_ids(*first);
  for (const auto& id : workers) expected.erase(id);
  for (int look = 0; look < kSettleLooks; ++look) {
    auto listing = co_await cdp::send_recv(browser, "Target.getTargets", json::Json::object());
    if (!listing) co_return vorlix::fail(listing.error().message());
    auto current = target_ids(*listing);
    // Equality also catches a target that vanished: if P1 is gone the sets never match, and the
    // looks run out into the failure after the loop.
    if (current == expected) co_return Status{};
    for (const auto& id : current) {
      if (!expected.contains(id) && !workers.contains(id)) co_return vorlix::fail("关闭期间新建了浏览器任务，已停止移交");
    }
    // The settle gap is the browser's own pace, not one of the engine's timers.
    asio::steady_timer gap(co_await asio::this_coro::executor, kSettleGap);
    co_await gap.async_wait(asio::use_awaitable);
  }
  co_return vorlix::fail("后台浏览器任务仍在运行，已停止移交");
}

// Call it only once the cookies have been read for the last time, since closing these sessions
// gives the pages their network back. The sessions are moved from one by one, so the vector is
// cleared at the end.
asio::awaitable<void> release(std::vector<cdp::CdpSession>& held) {
  for (auto& session : held) co_await cdp::close(std::move(session));
  held.clear();
}

// A step of the close that only says what went wrong.
account_claim::SyncOutcome close_step(Status done) {
  // A Status carries no kind that is used here, so browser and freeze errors all become
  // SyncErrc::failed before before_close asks network_failure about them.
  if (!done) return account_claim::sync_fail(account_claim::SyncErrc::failed, std::move(done.error().message));
  return {};
}

// Steps B to D of the close, the pages kept offline until the re-check is done.
asio::awaitable<account_claim::SyncOutcome> freeze_and_recheck(std::shared_ptr<Coordinator> co, cdp::BrowserInstance instance,
                                               std::vector<cdp::CdpSession>& held) {
  // The jar is read after the freeze and while `held` is still open, so no page can change it
  // between this read and the comparison in record_final_version.
  if (auto quiet = co_await quiesce(co->env(), instance, held); !quiet) co_return close_step(std::move(quiet));
  auto jar = co_await cookie_sync::read_instance_cookies(co->env(), instance);
  if (!jar) co_return account_claim::sync_fail(account_claim::SyncErrc::failed, std::move(jar.error().message));
  co_return close_step(co_await co->record_final_version(jar->first, jar->second));
}

// Steps A to D of the close.
asio::awaitable<account_claim::SyncOutcome> close_steps(std::shared_ptr<Coordinator> co) {
  // Has to come first: the steps after it upload nothing, they only compare, so a change not
  // flushed here makes the close fail.
  if (auto flushed = co_await co->flush_before_close(); !flushed) co_return flushed;
  auto instance = co->instance_copy();
  if (!instance) co_return account_claim::sync_fail(account_claim::SyncErrc::failed, "浏览器实例未确认");
  std::vector<cdp::CdpSession> held;
  // The outcome is kept until the sessions are released, so a failed freeze or re-check gives the
  // pages back just as a success does.
  auto result = co_await freeze_and_recheck(co, *instance, held);
  co_await release(held);
  co_return result;
}

}  // namespace

// Closes its own browser connection on success and failure alike, but leaves the page sessions in
// `held` to the caller.
asio::awaitable<Status> quiesce(cookie_sync::SyncEnv env, cdp::BrowserInstance instance, std::vector<cdp::CdpSession>& held) {
  auto browser = co_await cdp::cdp_connect(env.rt.blocking, instance.ws_endpoint());
  if (!browser) co_return vorlix::fail(browser.error().message());
  auto result = co_await quiesce_on(env, instance, *browser, held);
  co_await cdp::close(std::move(*browser));
  co_return result;
}

// For callers that need no further look at the jar: the page sessions are closed before it
// returns, so the offline emulation does not outlast the call.
asio::awaitable<Status> quiesce(cookie_sync::SyncEnv env, cdp::BrowserInstance instance) {
  std::vector<cdp::CdpSession> held;
  auto result = co_await quiesce(std::move(env), std::move(instance), held);
  co_await release(held);
  co_return result;
}

// Each attempt syncs, reads the jar again and compares it with the baseline, because cookies can
// change while the upload runs. A sync error returns at once; only a remaining difference uses up
// another attempt.
asio::awaitable<account_claim::SyncOutcome> Coordinator::flush_before_close() {
  for (int attempt = 0; attempt < kFlushAttempts; ++attempt) {
    if (temporary_) co_return account_claim::sync_fail(account_claim::SyncErrc::failed, "临时浏览器保留原设备移交义务，请重新打开正式会话完成移交");
    if (auto synced = co_await sync(true); !synced) co_return synced;
    auto instance = instance_copy();
    if (!instance) co_return account_claim::sync_fail(account_claim::SyncErrc::failed, "浏览器实例尚未确认");
    auto jar = co_await cookie_sync::read_instance_cookies(env_, *instance);
    if (!jar) co_return account_claim::sync_fail(account_claim::SyncErrc::failed, std::move(jar.error().message));
    auto guard = co_await baseline_mutex_.lock();
    // Skipped cookies were not compared, so one of them is enough to deny a match. For held-back
    // domains without_held_back puts in the baseline's own cookies, so another account's sign-in
    // there does not count as a change.
    if (jar->second == 0 && cookie_sync::diff_empty(cookie_sync::cookie_diff(baseline_, without_held_back(jar->first, baseline_))) &&
        !pending_upload()) {
      co_return account_claim::SyncOutcome{};
    }
  }
  co_return account_claim::sync_fail(account_claim::SyncErrc::failed, "关闭时仍有变化尚未上传，本地会话已保留，不能视为安全移交");
}

// Catches what changed between the last flush and the freeze. The baseline lock is kept until the
// version is stored, because remove_in_cloud changes baseline and version under the same lock.
asio::awaitable<Status> Coordinator::record_final_version(std::vector<cookie_sync::CookieRecord> jar, std::size_t skipped) {
  auto guard = co_await baseline_mutex_.lock();
  if (skipped != 0 || !cookie_sync::diff_empty(cookie_sync::cookie_diff(baseline_, without_held_back(jar, baseline_)))) {
    co_return vorlix::fail("关闭前仍有未确认变化，本地会话保留，不能安全移交");
  }
  const auto version = status().version;
  std::lock_guard lock(final_mutex_);
  final_version_ = version;
  co_return Status{};
}

asio::awaitable<void> before_close(Registry& registry, std::string account_id) {
  using namespace asio::experimental::awaitable_operators;
  auto co = registry.find(account_id);
  if (!co) co_return;
  // Must be set before closed() runs, which would otherwise send the claim's end itself, without a
  // version; after_close sends it instead.
  co->set_close_managed();
  // Whichever finishes first cancels the other. Index 0 holds the outcome of the steps, failed or
  // not, and index 1 means the time ran out.
  auto outcome = co_await (close_steps(co) || co->env().clock->sleep(kCloseLimit));
  if (outcome.index() == 1) {
    co->fail(kCloseTimeout, true);
  } else if (auto& steps = std::get<0>(outcome); !steps) {
    co->fail(steps.error(), account_claim::network_failure(steps.error().kind));
  }
  // Reached after success, failure and timeout alike; a failure recorded above keeps its phase
  // there.
  co->closed();
}

// Expects before_close to have run, since that records the final version. An account without a
// coordinator has nothing to end and counts as success.
asio::awaitable<Status> after_close(Registry& registry, std::string account_id) {
  auto co = registry.find(account_id);
  if (!co) co_return Status{};
  auto runtime = co->runtime_copy();
  const auto version = co->final_version();
  if (runtime) {
    auto token = co->token();
    if (!token) co_return vorlix::fail(Errc::denied, std::move(token.error().message));
    // The claim is ended even when no final version was recorded; the missing version is reported
    // only afterwards, and then handoff_confirmed is not called.
    auto ended = co_await runtime->end(co->env().rt.blocking, *token, version);
    if (!ended) {
      co->fail(ended.error(), account_claim::network_failure(ended.error().kind));
      co_return vorlix::fail(std::move(ended.error().message));
    }
  }
  if (!version) co_return vorlix::fail(kNoHandoff);
  co->handoff_confirmed();
  co_return Status{};
}

}  // namespace vorlix::sync_engine
