// The attached account's tab: checks, the domain hold on the parent's uploads, the new
// tab, the guard's start and the fill passes.

#include "vorlix/attached_accounts/attached_tab.h"

#include "calls.h"
#include "guard_task.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/member.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/url/url.h"

namespace vorlix::attached_accounts {

namespace asio = boost::asio;
using json::Json;

namespace {

constexpr char kFillScript[] = R"JS((() => {
  const v = /*VORLIX_VALUES*/;
  if (!Array.isArray(v.origins) || !v.origins.includes(location.origin)) return 0;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  let filled = 0;
  for (const [selector, value] of [[v.usernameSelector, v.username], [v.passwordSelector, v.password]]) {
    if (!value) continue;
    let el = null;
    try { el = document.querySelector(selector); } catch (e) { continue; }
    if (!(el instanceof HTMLInputElement) || el.getClientRects().length === 0 || el.value !== '') continue;
    setter.call(el, String(value));
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    filled += 1;
  }
  return filled;
})())JS";

constexpr char kAuthenticatorCheck[] = R"JS(((origins) => {
  if (!Array.isArray(origins) || !origins.includes(location.origin)) return false;
  const el = document.querySelector('input[name="totpPin"],input[autocomplete="one-time-code"]');
  if (!(el instanceof HTMLInputElement) || el.getClientRects().length === 0 || el.value !== '') return false;
  const text = ((document.body && document.body.innerText) || '').toLowerCase();
  return ['authenticator', '身份验证器', '身份驗證器', '验证器应用'].some((w) => text.includes(w));
})(/*ORIGINS*/))JS";

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "https://host[:port]" of an https URL without user information, lower-cased.
std::optional<std::string> https_origin(std::string_view text) {
  auto u = url::parse_absolute(text);
  if (!u || u->scheme != "https" || !u->host || u->host->empty() || !u->username.empty() || !u->password.empty()) {
    return std::nullopt;
  }
  std::string origin = "https://" + *u->host;
  if (u->port) origin += ":" + std::to_string(*u->port);
  return lower(origin);
}

bool listed(const std::vector<std::string>& origins, const std::string& origin) {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Frame ids with the security origin each frame reported, main frame first.
void frames_with_origins(const Json& node, std::vector<std::pair<std::string, std::string>>& out) {
  if (const auto* frame = json::member(node, "frame")) {
    const auto* id = json::member(*frame, "id");
    const auto* origin = json::member(*frame, "securityOrigin");
    if (id && id->is_string()) out.emplace_back(id->get<std::string>(), origin && origin->is_string() ? lower(origin->get<std::string>()) : "");
  }
  if (const auto* children = json::member(node, "childFrames"); children && children->is_array()) {
    for (const auto& child : *children) frames_with_origins(child, out);
  }
}

std::optional<Json> evaluated_value(const Result<Json>& reply) {
  if (!reply) return std::nullopt;
  const auto* result = json::member(*reply, "result");
  const auto* value = result ? json::member(*result, "value") : nullptr;
  if (!value) return std::nullopt;
  return *value;
}

asio::awaitable<Result<Json>> evaluate_in(cdp::CdpSession& tab, std::int64_t context, std::string expression) {
  Json params = {{"contextId", context}, {"expression", std::move(expression)}, {"returnByValue", true}};
  auto reply = co_await cdp::send_recv(tab, "Runtime.evaluate", params);
  if (!reply) co_return vorlix::fail(reply.error().message());
  co_return *reply;
}

// A code for the authenticator page, when the cloud gives one with at least 6 s left.
asio::awaitable<std::optional<Json>> one_time_code(const AttachedEnv& env, const AttachedInputs& in,
                                                   const std::string& ticket) {
  Json body = {{"executionTicket", ticket}, {"sessionId", in.session_id}};
  auto asked = detail::post_json(in.link, "totp", std::move(body), in.jwt, env.timing.command_request_limit);
  auto reply = co_await std::move(asked);
  if (!reply) co_return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) co_return std::nullopt;
  const auto remaining = json::u64_member(*parsed, "remainingSeconds");
  if (!remaining || *remaining < 6) co_return std::nullopt;
  const auto* code = json::member(*parsed, "code");
  co_return code ? *code : Json(nullptr);
}

}  // namespace

std::string fill_script(std::string_view values_json) {
  std::string script = kFillScript;
  const std::string_view marker = kValuesMarker;
  script.replace(script.find(marker), marker.size(), values_json);
  return script;
}

std::string authenticator_check(std::string_view origins_json) {
  std::string script = kAuthenticatorCheck;
  const std::string_view marker = "/*ORIGINS*/";
  script.replace(script.find(marker), marker.size(), origins_json);
  return script;
}

void collect_frames(const Json& node, std::vector<std::string>& out) {
  if (const auto* frame = json::member(node, "frame")) {
    if (const auto* id = json::member(*frame, "id"); id && id->is_string()) out.push_back(id->get<std::string>());
  }
  if (const auto* children = json::member(node, "childFrames"); children && children->is_array()) {
    for (const auto& child : *children) collect_frames(child, out);
  }
}

std::optional<std::string> tab_socket(const Json* target) {
  if (!target) return std::nullopt;
  const auto* ws = json::member(*target, "webSocketDebuggerUrl");
  if (!ws || !ws->is_string()) return std::nullopt;
  return ws->get<std::string>();
}

namespace {

// What the grant and the credentials must hold before a tab opens.
struct TabPlan {
  Json platform;
  Json login_url;
  std::string profile_id;
  std::string ticket;
  std::vector<std::string> domains;
  std::vector<std::string> origins;  // lower-cased
};

// Everything the guard needs is checked before a tab exists, so no tab is left open
// without a guard.
Result<TabPlan> checked_plan(const AttachedInputs& in) {
  const auto* platform = json::member(in.credentials, "platform");
  TabPlan plan{.platform = platform ? *platform : Json::object()};
  auto login_url = json::text_member(plan.platform, "loginUrl");
  if (!login_url) return vorlix::fail("未配置登录入口");
  plan.login_url = std::move(*login_url);
  if (in.parent.profile_id_stored != browser_registry::Stored::typed) return vorlix::fail("环境标识缺失");
  plan.profile_id = in.parent.profile_id;
  auto ticket = json::text_member(in.grant, "executionTicket");
  if (!ticket) return vorlix::fail("执行票据缺失");
  plan.ticket = std::move(*ticket);
  auto domains = detail::strings_of(json::member(plan.platform, "cookieDomains"));
  if (!domains) return vorlix::fail("账号域名缺失");
  plan.domains = std::move(*domains);
  auto origins = detail::strings_of(json::member(plan.platform, "origins"));
  if (!origins) return vorlix::fail("账号来源缺失");
  for (auto& o : *origins) o = lower(std::move(o));
  plan.origins = std::move(*origins);
  // The page opened must itself be an https page of the grant's own origins.
  auto login_origin = https_origin(plan.login_url.get<std::string>());
  if (!login_origin || !listed(plan.origins, *login_origin)) return vorlix::fail("登录入口不在账号授权来源内");
  return plan;
}

std::shared_ptr<AttachedGuard> guard_for(const AttachedEnv& env, const AttachedInputs& in, const TabPlan& plan,
                                         cdp::BrowserInstance instance) {
  auto guard = std::make_shared<AttachedGuard>();
  guard->env = env;
  guard->parent_id = in.parent_id;
  guard->session_id = in.session_id;
  guard->profile_id = plan.profile_id;
  guard->grant = in.link;
  guard->base = in.base;
  guard->execution_ticket = plan.ticket;
  guard->cookie_domains = plan.domains;
  guard->origins = plan.origins;
  guard->cdp_port = in.cdp_port;
  guard->temporary = in.parent.temporary;
  guard->instance = std::move(instance);
  // The parent's uploads leave the account's domains alone from before the tab opens.
  if (auto co = env.sync ? env.sync->find(in.parent_id) : nullptr) {
    guard->hold = HeldDomains{co, co->hold_back_domains(plan.domains)};
  }
  return guard;
}

// Opens the login page in a new tab and hands the tab to its guard; the id of the tab.
asio::awaitable<Result<std::string>> open_guarded_tab(const AttachedEnv& env, std::shared_ptr<AttachedGuard> guard,
                                                      const std::string& http_base, const Json& login_url) {
  auto browser = co_await cdp::cdp_connect(env.rt.blocking, http_base);
  if (!browser) {
    guard->release_hold();
    co_return vorlix::fail(browser.error().message());
  }
  Json create = {{"url", login_url}};
  auto created = co_await cdp::send_recv(*browser, "Target.createTarget", std::move(create));
  if (!created) {
    guard->release_hold();
    co_return vorlix::fail(created.error().message());
  }
  const auto* id = json::member(*created, "targetId");
  if (!id || !id->is_string()) {
    guard->release_hold();
    co_return vorlix::fail("新标签页创建失败");
  }
  const auto target_id = id->get<std::string>();
  guard->target_id = target_id;
  // From here on the guard runs whatever becomes of the fill. The app ending refuses
  // it: then the tab's account is cleaned up at once instead.
  if (!AttachedGuard::start(guard)) {
    co_await cdp::close(std::move(*browser));
    guard->stop.store(true);
    co_await run_guard(guard);
    co_return vorlix::fail(kAppEnding);
  }
  Json activate = {{"targetId", target_id}};
  auto activated = co_await cdp::send_recv(*browser, "Target.activateTarget", std::move(activate));
  co_await cdp::close(std::move(*browser));
  if (!activated) co_return vorlix::fail(activated.error().message());
  co_return target_id;
}

// A session on the tab, found by its id in the browser's target listing.
asio::awaitable<Result<cdp::CdpSession>> tab_session(const AttachedEnv& env, const std::string& http_base,
                                                     const std::string& target_id) {
  http::Request list{.timeout = env.timing.command_request_limit, .max_body = http::BodyCap{detail::kMaxListing}};
  list.url = http_base + "/json";
  list.proxy = http::Proxy::off;
  auto listing = co_await detail::send(env.rt.blocking, std::move(list));
  if (!listing) co_return vorlix::fail("标签页查询失败");
  auto targets = json::parse(listing->body);
  if (!targets) co_return vorlix::fail("标签页响应无效");
  const Json* target = nullptr;
  if (targets->is_array()) {
    for (const auto& t : *targets) {
      const auto* id = json::member(t, "id");
      if (id && id->is_string() && id->get<std::string>() == target_id) {
        target = &t;
        break;
      }
    }
  }
  auto socket = tab_socket(target);
  if (!socket) co_return vorlix::fail("新标签页未就绪");
  auto tab = co_await cdp::open_session(env.rt.blocking, *socket);
  if (!tab) co_return vorlix::fail(tab.error().message());
  co_return std::move(*tab);
}

// The scripts every fill pass runs, built once from the plan and the credentials.
struct FillScripts {
  Json origins_json;
  std::string credential_fill;
  std::string totp_check;
  bool totp = false;
};

FillScripts fill_scripts(const AttachedInputs& in, const TabPlan& plan) {
  FillScripts scripts{.origins_json = Json::array()};
  for (const auto& o : plan.origins) scripts.origins_json.push_back(o);
  Json credential_values = {{"origins", scripts.origins_json},
                            {"password", json::member_or_null(in.credentials, "password")},
                            {"passwordSelector", json::member_or_null(plan.platform, "password")},
                            {"username", json::member_or_null(in.credentials, "username")},
                            {"usernameSelector", json::member_or_null(plan.platform, "username")}};
  scripts.credential_fill = fill_script(credential_values.dump());
  scripts.totp_check = authenticator_check(scripts.origins_json.dump());
  scripts.totp = json::true_member(in.credentials, "totpConfigured");
  return scripts;
}

// A script context of the frame's own, apart from the page's scripts.
asio::awaitable<std::optional<std::int64_t>> isolated_world(cdp::CdpSession& tab, const std::string& frame_id) {
  Json world_params = {{"frameId", frame_id}, {"worldName", std::string(kIsolatedWorld)}};
  auto world = co_await cdp::send_recv(tab, "Page.createIsolatedWorld", std::move(world_params));
  if (!world) co_return std::nullopt;
  co_return json::i64_member(*world, "executionContextId");
}

// One frame's fill: the one-time code when the page asks for an authenticator's, then the
// credentials. true when an input was filled.
asio::awaitable<bool> fill_frame(const AttachedEnv& env, const AttachedInputs& in, const std::string& ticket,
                                 cdp::CdpSession& tab, std::int64_t context_id, const FillScripts& scripts) {
  if (scripts.totp) {
    auto asks = evaluated_value(co_await evaluate_in(tab, context_id, scripts.totp_check));
    if (asks && *asks == Json(true)) {
      if (auto code = co_await one_time_code(env, in, ticket)) {
        Json code_values = {{"origins", scripts.origins_json},
                            {"password", nullptr},
                            {"passwordSelector", "input[type=\"password\"]"},
                            {"username", *code},
                            {"usernameSelector", std::string(kOneTimeCodeSelector)}};
        (void)co_await evaluate_in(tab, context_id, fill_script(code_values.dump()));
      }
    }
  }
  auto count = evaluated_value(co_await evaluate_in(tab, context_id, scripts.credential_fill));
  co_return count && count->is_number_integer() &&
      (count->is_number_unsigned() ? count->get<std::uint64_t>() > 0 : count->get<std::int64_t>() > 0);
}

// The fill passes over the tab's frames; true when some pass filled an input. The tab
// is closed whatever the outcome.
asio::awaitable<Result<bool>> fill_passes(const AttachedEnv& env, const AttachedInputs& in, const TabPlan& plan,
                                          cdp::CdpSession tab) {
  const auto scripts = fill_scripts(in, plan);
  if (auto enabled = co_await cdp::send_recv(tab, "Page.enable", Json::object()); !enabled) {
    co_await cdp::close(std::move(tab));
    co_return vorlix::fail(enabled.error().message());
  }
  bool filled = false;
  for (int pass = 0; pass < env.timing.passes; ++pass) {
    auto tree = co_await cdp::send_recv(tab, "Page.getFrameTree", Json::object());
    if (!tree) {
      co_await cdp::close(std::move(tab));
      co_return vorlix::fail(tree.error().message());
    }
    std::vector<std::pair<std::string, std::string>> frames;
    if (const auto* root = json::member(*tree, "frameTree")) frames_with_origins(*root, frames);
    for (const auto& frame : frames) {
      // Values travel only into frames already known to be of an allowed origin.
      if (!listed(plan.origins, frame.second)) continue;
      auto context_id = co_await isolated_world(tab, frame.first);
      if (!context_id) continue;
      if (co_await fill_frame(env, in, plan.ticket, tab, *context_id, scripts)) filled = true;
    }
    if (pass + 1 < env.timing.passes) co_await env.timing.clock->sleep(env.timing.pass_gap);
  }
  co_await cdp::close(std::move(tab));
  co_return filled;
}

}  // namespace

asio::awaitable<Result<bool>> open_attached_tab(AttachedEnv env, AttachedInputs in) {
  if (!env.guards) co_return vorlix::fail(kAppEnding);
  auto plan = checked_plan(in);
  if (!plan) co_return std::unexpected(plan.error());

  const std::string http_base = "http://127.0.0.1:" + std::to_string(in.cdp_port);
  auto instance = co_await cdp::BrowserInstance::capture(env.rt.blocking, cdp::HttpClient{},
                                                         "127.0.0.1:" + std::to_string(in.cdp_port));
  if (!instance) co_return vorlix::fail(instance.error().message());
  auto guard = guard_for(env, in, *plan, *instance);

  auto target_id = co_await open_guarded_tab(env, guard, http_base, plan->login_url);
  if (!target_id) co_return std::unexpected(target_id.error());
  auto tab = co_await tab_session(env, http_base, *target_id);
  if (!tab) co_return std::unexpected(tab.error());
  co_return co_await fill_passes(env, in, *plan, std::move(*tab));
}

}  // namespace vorlix::attached_accounts
