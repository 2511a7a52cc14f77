/*
 * Keeps filled sign-in inputs of one account's browser read-only while the cloud's policy asks for
 * it. After its start checks, run_account_guard loops: it confirms the session, picks a token,
 * fetches the policy, lets protect_pages evaluate the text from protection_script in the sign-in
 * pages, and acknowledges a policy that took hold. The port and session id are read once and serve
 * the whole run. A failed request or page does not end the loop; the next cycle tries again.
 */
#include "vorlix/attached_accounts/account_guard.h"

#include "calls.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"
#include "vorlix/log/log.h"
#include "vorlix/marketplace/origins.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"

namespace vorlix::attached_accounts {

namespace asio = boost::asio;
using json::Json;

namespace {

// data-vorlix-field-protected marks the inputs this script locked itself, so switching off leaves
// alone those the page had made read-only, and they are not counted either. Of three filled,
// rendered inputs with one read-only by the page, the result is 2. While on, a locked input that
// is emptied or hidden stays locked but drops out of the count.
constexpr char kScript[] = R"JS((() => {
  const origins = /*ORIGINS*/;
  if (!origins.includes(location.origin)) return 0;
  const on = /*SWITCH*/;
  window.__vorlixLoginFieldProtection = on;
  let count = 0;
  for (const input of document.querySelectorAll('input[data-vorlix-credential-filled],input[data-vorlix-field-protected]')) {
    if (on && input.value !== '' && input.getClientRects().length > 0) {
      if (!input.readOnly) {
        input.readOnly = true;
        input.setAttribute('data-vorlix-field-protected', '1');
      }
      if (input.hasAttribute('data-vorlix-field-protected')) count += 1;
    } else if (!on && input.hasAttribute('data-vorlix-field-protected')) {
      input.readOnly = false;
      input.removeAttribute('data-vorlix-field-protected');
    }
  }
  return count;
})())JS";

void replace(std::string& text, std::string_view marker, std::string_view with) {
  // The marker must be present: find would otherwise give npos, for which std::string::replace
  // throws std::out_of_range. Only the first occurrence is replaced.
  text.replace(text.find(marker), marker.size(), with);
}

// The session's own token while it is fresh, else the caller's (read anew each cycle).
std::string cycle_token(const std::string& fallback) {
  if (auto s = session::store::read(); s && session::is_fresh(*s)) return s->access_token;
  return fallback;
}

// False both when the entry is gone and when it carries another session id, so a relaunch under
// the same account id counts as an end.
bool same_session(const std::string& account_id, const std::string& session_id) {
  auto entry = browser_registry::get_browser_state(account_id);
  return entry && entry->session_id == session_id;
}

// One cycle's page work: the number of pages whose script reported protected inputs.
asio::awaitable<bool> protect_pages(const AccountGuardEnv& env, std::uint16_t port, const std::string& script) {
  http::Request list{.timeout = env.request_limit, .max_body = http::BodyCap{detail::kMaxListing}};
  list.url = "http://127.0.0.1:" + std::to_string(port) + "/json";
  list.proxy = http::Proxy::off;
  auto reply = co_await detail::send(env.rt.blocking, std::move(list));
  if (!reply) co_return false;
  auto targets = json::parse(reply->body);
  if (!targets) co_return false;
  bool protected_any = false;
  if (!targets->is_array()) co_return false;
  for (const auto& t : *targets) {
    const auto* type = json::member(t, "type");
    const auto* url = json::member(t, "url");
    const auto* ws = json::member(t, "webSocketDebuggerUrl");
    // The string checks must precede the get<std::string>() calls below; a target without a socket
    // address is skipped.
    if (!type || *type != "page" || !url || !url->is_string() || !ws || !ws->is_string()) continue;
    if (!marketplace::amazon_login_url(url->get<std::string>())) continue;
    auto page = co_await cdp::open_session(env.rt.blocking, ws->get<std::string>());
    if (!page) continue;
    Json params = {{"expression", script}, {"returnByValue", true}};
    auto evaluated = co_await cdp::send_recv(*page, "Runtime.evaluate", params);
    if (evaluated) {
      const auto* result = json::member(*evaluated, "result");
      const auto* value = result ? json::member(*result, "value") : nullptr;
      // A reply of {"result": {"value": 2}} counts, a value of 0 or none does not. Each signedness
      // is read in its own type, so a large unsigned number cannot turn negative.
      if (value && value->is_number_integer() &&
          (value->is_number_unsigned() ? value->get<std::uint64_t>() > 0 : value->get<std::int64_t>() > 0)) {
        protected_any = true;
      }
    }
    co_await cdp::close(std::move(*page));
  }
  co_return protected_any;
}

}  // namespace

std::string protection_script(bool on) {
  std::string script = kScript;
  Json origins = Json::array();
  for (auto& o : marketplace::amazon_origins()) origins.push_back(std::move(o));
  // The JSON array text is also a valid script array literal, so the origins arrive already quoted
  // and escaped.
  replace(script, "/*ORIGINS*/", origins.dump());
  replace(script, "/*SWITCH*/", on ? "true" : "false");
  return script;
}

asio::awaitable<Status> run_account_guard(AccountGuardEnv env, std::string account_id, std::string base,
                                          std::string jwt) {
  // The base is checked before anything else, as the bearer token is later sent to it.
  switch (check_base(base, env.access.production.base())) {
    case BaseCheck::not_url: co_return vorlix::fail("API地址无效");
    case BaseCheck::not_production: co_return vorlix::fail("保护策略需要生产HTTPS API");
    case BaseCheck::ok: break;
  }
  auto read = [account_id] { return browser_registry::get_browser_state(account_id); };
  auto entry = co_await runtime::on_blocking(env.rt.blocking, std::move(read));
  if (!entry) co_return vorlix::fail("浏览器未运行");
  if (!entry->session_id) co_return vorlix::fail("会话未就绪");
  // 0 stands for a port that is missing, out of range or not a whole number.
  if (entry->cdp_port == 0) co_return vorlix::fail("端口未就绪");
  const std::uint16_t port = entry->cdp_port;
  const auto session_id = *entry->session_id;
  const auto shop = env.access.at(base).below({"seller", "shops", account_id});

  for (;;) {
    // By value: a cancelled wait returns at once while the call still runs on its thread.
    auto still = [account_id, session_id] { return same_session(account_id, session_id); };
    // The port belongs to this session only, so no cycle starts once the session has changed.
    if (!co_await runtime::on_blocking(env.rt.blocking, std::move(still))) co_return Status{};
    auto read_token = [jwt] { return cycle_token(jwt); };
    auto token = co_await runtime::on_blocking(env.rt.blocking, std::move(read_token));

    auto get = cloud_client::Call::get({"session-policy"}).with_bearer(token).with_limit(env.request_limit);
    auto policy = co_await cloud_client::async_send(shop, std::move(get));
    std::optional<Json> body;
    if (policy) {
      if (auto parsed = json::parse(policy->body)) body = std::move(*parsed);
    }
    // Without a readable policy the pages stay as they are, neither locked nor released.
    if (body) {
      const bool on = json::true_member(*body, "loginFieldProtection");
      // Runs with the switch off too, since that pass releases the inputs locked in earlier
      // cycles.
      const bool protected_any = co_await protect_pages(env, port, protection_script(on));
      // Sent again in each cycle that finds protected inputs, so a lost acknowledgement is made up
      // for by the next.
      if (on && protected_any) {
        Json ack = {{"sessionId", session_id}, {"version", json::member_or_null(*body, "version")}};
        auto acknowledged = detail::post_json(shop, "protection-ack", std::move(ack), token, env.request_limit);
        (void)co_await std::move(acknowledged);
      }
    }
    co_await env.clock->sleep(env.every);
  }
}

}  // namespace vorlix::attached_accounts
