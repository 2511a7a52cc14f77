/*
 * Works on an account's running browser, mostly with the cloud's permission. Opening an attached
 * account and clearing data follow one path: check the ids and the API base, look up the recorded
 * browser, ask the cloud, compare the browser's profile with the answer, act on the browser, and
 * send a receipt of how it went. Focusing talks only to the local browser, and the account guard
 * is handed to its own runner. The recorded entry supplies the debugging port and session id that
 * the steps rely on.
 */
#include "attached_cmds.h"

#include "account_services.h"
#include "context.h"
#include "vorlix/attached_accounts/account_guard.h"
#include "vorlix/attached_accounts/attached_tab.h"
#include "vorlix/attached_accounts/clear_data.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
namespace aa = vorlix::attached_accounts;
using json::Json;

// Set on each post separately, not on a whole command: opening an attached account makes three
// posts, so their limits add up to 60 s, with the browser work on top.
constexpr auto kCommandLimit = std::chrono::seconds(20);


// The registry read blocks, so it is run on the blocking pool. The closure owns the account id, as
// it runs on another thread.
asio::awaitable<std::optional<browser_registry::BrowserState>> browser_state(runtime::RunTime rt,
                                                                            std::string account_id) {
  auto read = [account_id = std::move(account_id)] { return browser_registry::get_browser_state(account_id); };
  co_return co_await runtime::on_blocking(rt.blocking, std::move(read));
}

// 0 stands for a port that is missing, out of range or not a whole number.
std::optional<std::uint16_t> port_of(const browser_registry::BrowserState& entry) {
  if (entry.cdp_port == 0) return std::nullopt;
  return entry.cdp_port;
}

// POST {resource}/{leaf} with the bearer token.
asio::awaitable<cloud_client::CloudResult<cloud_client::Reply>> post(const cloud_client::Endpoint& resource,
                                                                     std::string leaf, Json body,
                                                                     std::string token) {
  // `resource` is held by reference, so the caller's endpoint has to live until the post has been
  // awaited.
  auto call = cloud_client::Call::post_json({leaf}, body).with_bearer(std::move(token)).with_limit(kCommandLimit);
  co_return co_await cloud_client::async_send(resource, std::move(call));
}

// The cloud side takes two steps: "open" yields the grant with its ticket, and "consume" trades
// the ticket for the credentials. The parameters are taken by value so that they live in the
// coroutine across its awaits.
asio::awaitable<Outcome> open_attached(CallContext ctx, aa::CloudAccess access) {
  const auto parent_id = ctx.args.text("parentId");
  const auto link_id = ctx.args.text("linkId");
  const auto base = ctx.args.text("base");
  const auto jwt = ctx.args.text("jwt");
  // Both ids become path segments of the request below, so they are checked before anything else.
  if (!aa::valid_account_id(parent_id) || !aa::valid_account_id(link_id)) co_return Outcome::reject({FailureCode::invalid_argument, "账号标识无效"});
  // The user's token is sent to the address built from `base`, so `base` has to match production
  // before the first request.
  switch (aa::check_base(base, access.production.base())) {
    case aa::BaseCheck::not_url: co_return Outcome::reject({FailureCode::invalid_argument, "API地址无效"});
    case aa::BaseCheck::not_production: co_return Outcome::reject({FailureCode::refused, "附加账号仅支持生产HTTPS API"});
    case aa::BaseCheck::ok: break;
  }
  auto entry = co_await browser_state(ctx.rt, parent_id);
  if (!entry) co_return Outcome::reject({FailureCode::not_ready, "请先启动主账号浏览器"});
  auto port = port_of(*entry);
  if (!port) co_return Outcome::reject({FailureCode::not_ready, "浏览器调试端口未就绪"});
  // Every request below names this session, so an entry without one cannot go on.
  if (!entry->session_id || entry->session_id->empty()) co_return Outcome::reject({FailureCode::not_ready, "浏览器会话未就绪"});
  const auto session_id = *entry->session_id;

  const auto link = access.at(base).below({"seller", "shops", parent_id, "account-links", link_id});
  Json open_body = {{"sessionId", session_id}};
  auto opened = co_await post(link, "open", std::move(open_body), jwt);
  // An error that carries a status is an answer from the cloud and is reported with it, for
  // example 409. Status 0 means there is none to report, and the plain request failure below is
  // used.
  if (!opened && opened.error().status != 0) {
    co_return cloud_rejection(opened.error().status, "附加账号授权失败（" + cloud_client::status_text(opened.error().status) +
                                                          "），请检查授权、会话及同平台冲突");
  }
  if (!opened) co_return Outcome::reject({FailureCode::cloud_failed, "附加账号授权请求失败"});
  auto grant = json::parse(opened->body);
  if (!grant) co_return cloud_reply_rejection(opened->status, "授权响应无效");
  // Compared before "consume", so a browser with another profile neither spends the ticket nor
  // receives credentials.
  if (!browser_registry::same_profile(*entry, json::member_or_null(*grant, "profileId"))) {
    co_return Outcome::reject({FailureCode::refused, "浏览器环境与授权不匹配"});
  }
  // Kept as the JSON value it came as and sent back unchanged in both "consume" and the receipt;
  // it is null when the grant has no such member.
  const Json ticket = json::member_or_null(*grant, "executionTicket");
  Json consume = {{"executionTicket", ticket}, {"sessionId", session_id}};
  auto consumed = co_await post(link, "consume", std::move(consume), jwt);
  if (!consumed && consumed.error().status != 0) {
    co_return Outcome::reject({FailureCode::refused, "授权已失效，请重新打开"}, Json{{"status", consumed.error().status}});
  }
  if (!consumed) co_return Outcome::reject({FailureCode::cloud_failed, "凭证请求失败"});
  auto credentials = json::parse(consumed->body);
  if (!credentials) co_return cloud_reply_rejection(consumed->status, "凭证响应无效");

  // The environment holds pointers to the sync and guard services, which have to outlive the await
  // below.
  aa::AttachedEnv env{ctx.rt, access, {}, &ctx.services.sync, &ctx.services.guards, {}};
  aa::AttachedInputs in{parent_id, *entry, *port, session_id, *grant, *credentials, link, base, jwt};
  auto filled = co_await aa::open_attached_tab(std::move(env), std::move(in));
  // Three results: an error is "failed", true is "filled", and false is "manual", when the page
  // opened but no login fields were recognised.
  const char* outcome = !filled ? "failed" : *filled ? "filled" : "manual";
  Json receipt_body = {{"executionTicket", ticket}, {"outcome", outcome}, {"sessionId", session_id}};
  // Sent before the result is looked at, so the cloud also learns of a failed attempt.
  auto receipt = co_await post(link, "receipt", std::move(receipt_body), jwt);
  // The order decides which message wins: a browser failure hides a lost receipt, and a lost
  // receipt hides the hint to sign in by hand.
  if (!filled) co_return Outcome::reject({FailureCode::failed, filled.error().message});
  if (!receipt) co_return Outcome::reject({FailureCode::partly_done, "浏览器已执行，但服务器回执保存失败，请检查账号日志"});
  if (!*filled) co_return Outcome::reject({FailureCode::partly_done, "页面已在主账号环境打开，未识别到登录字段，请手动登录"});
  co_return Outcome::resolve("已在主账号环境打开并填充可识别的登录字段；请完成平台验证");
}

// Has one cloud step before the browser work, "authorize", whose answer sets the scope of the
// clearing. An absent link id is allowed and is sent as null.
asio::awaitable<Outcome> clear_data(CallContext ctx, aa::CloudAccess access) {
  const auto parent_id = ctx.args.text("parentId");
  const auto link_id = ctx.args.opt_text("linkId");
  const auto kind = ctx.args.text("kind");
  const auto base = ctx.args.text("base");
  const auto jwt = ctx.args.text("jwt");
  if (!aa::valid_account_id(parent_id) || (link_id && !aa::valid_account_id(*link_id))) {
    co_return Outcome::reject({FailureCode::invalid_argument, "账号标识无效"});
  }
  // As when opening an account, this comes before the token is sent anywhere.
  switch (aa::check_base(base, access.production.base())) {
    case aa::BaseCheck::not_url: co_return Outcome::reject({FailureCode::invalid_argument, "API地址无效"});
    case aa::BaseCheck::not_production: co_return Outcome::reject({FailureCode::refused, "仅支持生产HTTPS API"});
    case aa::BaseCheck::ok: break;
  }
  auto entry = co_await browser_state(ctx.rt, parent_id);
  if (!entry) co_return Outcome::reject({FailureCode::not_ready, "请先启动主账号浏览器"});
  auto port = port_of(*entry);
  if (!port) co_return Outcome::reject({FailureCode::not_ready, "浏览器端口未就绪"});

  const auto data = access.at(base).below({"seller", "shops", parent_id, "browser-data"});
  // A missing session id goes out as null and the decision is left to the cloud, whereas
  // `open_attached` stops without one.
  Json authorize = {{"kind", kind},
                    {"linkId", link_id ? Json(*link_id) : Json(nullptr)},
                    {"sessionId", entry->session_id ? Json(*entry->session_id) : Json(nullptr)}};
  auto authorized = co_await post(data, "authorize", std::move(authorize), jwt);
  if (!authorized && authorized.error().status != 0) {
    co_return cloud_rejection(authorized.error().status,
                              "清理授权失败（" + cloud_client::status_text(authorized.error().status) + "）");
  }
  if (!authorized) co_return Outcome::reject({FailureCode::cloud_failed, "清理授权失败"});
  auto scope = json::parse(authorized->body);
  if (!scope) co_return cloud_reply_rejection(authorized->status, "清理范围响应无效");
  // The last check before data is removed. A mismatch returns at once, with nothing cleared and no
  // receipt sent.
  if (!browser_registry::same_profile(*entry, json::member_or_null(*scope, "profileId"))) {
    co_return Outcome::reject({FailureCode::refused, "清理环境不匹配"});
  }
  // Ties the receipt to the authorised operation.
  const Json operation = json::member_or_null(*scope, "operationId");
  aa::ClearEnv env{ctx.rt, access, &ctx.services.sync};
  aa::ClearInputs in{parent_id, *port, kind, *scope, *entry, base, jwt};
  auto cleared = co_await aa::clear_browser_data(std::move(env), std::move(in));
  // Built for success and failure alike, so an authorised clearing that was attempted is reported
  // either way.
  Json receipt_body = {{"operationId", operation}, {"outcome", cleared ? "succeeded" : "failed"}};
  auto receipt = co_await post(data, "receipt", std::move(receipt_body), jwt);
  // A failed clearing takes precedence over a lost receipt. When only the receipt is lost, the
  // data is already gone, hence `partly_done` instead of `failed`.
  if (!cleared) co_return Outcome::reject({FailureCode::failed, cleared.error().message});
  if (!receipt) co_return Outcome::reject({FailureCode::partly_done, "浏览器已执行清理，但服务器回执保存失败，请检查操作日志"});
  co_return Outcome::resolve("已清理当前浏览器数据；已打开的站点可能需要刷新");
}

// Needs no token and makes no cloud request; the recorded port on the local machine is enough.
asio::awaitable<Outcome> focus(CallContext ctx) {
  const auto parent_id = ctx.args.text("parentId");
  if (!aa::valid_account_id(parent_id)) co_return Outcome::reject({FailureCode::invalid_argument, "账号标识无效"});
  auto entry = co_await browser_state(ctx.rt, parent_id);
  if (!entry) co_return Outcome::reject({FailureCode::not_ready, "浏览器未运行"});
  auto port = port_of(*entry);
  if (!port) co_return Outcome::reject({FailureCode::not_ready, "调试端口未就绪"});
  auto session = co_await cdp::cdp_connect(ctx.rt.blocking, "http://127.0.0.1:" + std::to_string(*port));
  if (!session) co_return Outcome::reject({FailureCode::failed, session.error().message()});
  auto front = co_await cdp::send_recv(*session, "Page.bringToFront", Json::object());
  // Closed before the answer is examined, so the connection ends on both the failing and the
  // succeeding path.
  co_await cdp::close(std::move(*session));
  if (!front) co_return Outcome::reject({FailureCode::failed, front.error().message()});
  co_return Outcome::resolve();
}

// Answers only when the guard has ended, so the call stays open for as long as the guard runs.
asio::awaitable<Outcome> account_guard(CallContext ctx, cloud_client::Endpoint production) {
  auto guarding = guard_account(ctx.rt, std::move(production), ctx.args.text("accountId"), ctx.args.text("base"),
                                ctx.args.text("jwt"));
  auto ended = co_await std::move(guarding);
  if (!ended) co_return Outcome::reject({FailureCode::failed, ended.error().message});
  co_return Outcome::resolve();
}

}  // namespace

// Takes everything by value, so the caller's strings and endpoint need not outlive the guard. The
// environment members not set here keep their defaults.
asio::awaitable<Status> guard_account(runtime::RunTime rt, cloud_client::Endpoint production, std::string account_id,
                                      std::string base, std::string jwt) {
  aa::AccountGuardEnv env;
  env.rt = rt;
  env.access = aa::CloudAccess{std::move(production)};
  co_return co_await aa::run_account_guard(std::move(env), std::move(account_id), std::move(base), std::move(jwt));
}

// The cloud these commands may reach: the production API host, with its trust.
TaskBody open_attached_account(const cloud_client::Settings& cloud) {
  // Copies just the production endpoint out of the settings, so the body does not depend on
  // `cloud` staying alive. The lambda is no coroutine itself: it passes a copy of `access` into
  // the coroutine's frame for each call.
  return [access = aa::CloudAccess{cloud.production}](CallContext ctx) { return open_attached(std::move(ctx), access); };
}
TaskBody clear_account_browser_data(const cloud_client::Settings& cloud) {
  return [access = aa::CloudAccess{cloud.production}](CallContext ctx) { return clear_data(std::move(ctx), access); };
}
// The plain function serves as the body, as there is no cloud endpoint to capture.
TaskBody focus_account_browser() { return focus; }
TaskBody start_account_guard(const cloud_client::Settings& cloud) {
  // `production` is copied for each call, so one body can start several guards.
  return [production = cloud.production](CallContext ctx) { return account_guard(std::move(ctx), production); };
}

}  // namespace vorlix::desktop
