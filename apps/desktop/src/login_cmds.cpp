/*
 * Runs the automatic login of a shop in its bound browser and wraps the login assistant's start
 * and stop as task bodies. The automatic login takes the shop's lock, checks the base and the
 * browser, fetches the login package, connects to the page and interprets the playbook under a
 * time limit. A missing selector hands the page to the browser agent; other playbook errors end
 * the run. Phase events are sent from the moment the playbook is about to run, so earlier refusals
 * reach the caller only as the command's outcome.
 */
#include "login_cmds.h"

#include <utility>

#include "account_services.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/json/json.h"
#include "vorlix/json/member.h"
#include "vorlix/login_work/login_package.h"
#include "vorlix/log/log.h"
#include "vorlix/login_work/core_deps.h"
#include "vorlix/login_work/email_otp.h"
#include "vorlix/signin_page/seller_driver.h"
#include "vorlix/login_work/login_lock.h"
#include "vorlix/login_assistant/commands.h"
#include "vorlix/login_dsl/interpreter.h"
#include "vorlix/login_dsl/ops.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::desktop {

namespace {

namespace asio = boost::asio;
using json::Json;
using login_dsl::interpreter::InterpreterError;

constexpr std::chrono::seconds kPackageLimit{60};
constexpr char kPhaseEvent[] = "auto-login-phase";

// The token goes only to the production API base, over HTTPS.
bool production_base(std::string_view base, const cloud_client::Endpoint& production) {
  const cloud_client::Endpoint given(base);
  return given.https() && given.base() == production.base();
}

// Cut at `limit` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back over continuation bytes (10xxxxxx) to the start of the character that crosses the
  // limit. With limit 300 and a three-byte character at bytes 299 to 301, `end` goes from 300 to
  // 299 and 299 bytes are kept. The ellipsis is added after the cut, so the result can be slightly
  // longer than `limit`.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// Builds one phase event; `more` is written last, so a key in it would replace "phase" or "shopId"
// if it had the same name. The result of sending is dropped: a page that misses an event does not
// stop the login.
void emit(CallContext& ctx, std::string_view phase, const std::string& shop,
          std::initializer_list<std::pair<const char*, std::string>> more = {}) {
  Json payload = Json::object();  // a sorted map: keys in ascending order
  payload["phase"] = std::string(phase);
  payload["shopId"] = shop;
  for (const auto& [key, value] : more) payload[key] = value;
  (void)ctx.app.emit_all(kPhaseEvent, payload);
}

// Takes the services' environment but replaces its production endpoint with the one from the login
// settings.
login_assistant::WatcherEnv assist_env(const LoginSettings& settings, AccountServices& services) {
  auto env = services.assist_env();
  env.production = settings.production;
  return env;
}

// Both parameters are taken by value so that the coroutine frame owns them across its suspensions.
asio::awaitable<Outcome> run_login(CallContext ctx, LoginSettings settings) {
  const auto locale = effective_locale(ctx.args.text("locale"));
  const auto shop = ctx.args.text("shopId");
  const auto base = ctx.args.text("base");
  const auto jwt = ctx.args.text("jwt");

  // `guard` lives until the coroutine ends, so the shop stays taken through the playbook and a
  // hand-over to the agent, and each early return gives it back.
  auto guard = login_work::login_lock::acquire(ctx.services.login_locks, shop);
  if (!guard) co_return Outcome::reject({FailureCode::refused, kLoginAlreadyRunning});
  // The sent base is only compared here and later passed to the agent. The package request and the
  // login dependencies use settings.production.
  if (!production_base(base, settings.production)) co_return Outcome::reject({FailureCode::refused, kLoginBaseRefused});

  // The browser must still be the account's own before anything connects to it.
  auto instance = ctx.services.sync.bound_instance_for(shop, jwt, false);
  if (!instance) co_return Outcome::reject({FailureCode::refused, instance.error().message});
  if (auto same = co_await instance->verify(ctx.rt.blocking, cdp::HttpClient{}); !same) {
    co_return Outcome::reject({FailureCode::refused, same.error().message()});
  }

  auto request = cloud_client::Call::get({"seller", "shops", shop, "launch-login-package"})
                     .with_query("loginSchema", "2")
                     .with_bearer(jwt)
                     .with_limit(kPackageLimit);
  auto reply = co_await cloud_client::async_send(settings.production, std::move(request));
  // A non-zero status means the cloud answered with an error and is mapped by that status. Status
  // 0 falls through to the next check, which reports the request itself as failed.
  if (!reply && reply.error().status != 0) {
    co_return cloud_rejection(reply.error().status, "launch-login-package HTTP " + cloud_client::status_text(reply.error().status));
  }
  if (!reply) co_return Outcome::reject({FailureCode::cloud_failed, "launch-login-package 请求失败: " + reply.error().detail});
  auto package = login_work::parse_login_package(reply->body);
  if (!package) co_return cloud_reply_rejection(reply->status, "launch-login-package 响应解析失败: " + package.error().message);
  // Matches the loginSchema=2 asked for in the query; a package with another number is refused
  // before its playbook is read.
  if (json::i64_member(*package, "loginSchema") != 2) co_return Outcome::reject({FailureCode::refused, kLoginSchemaOutdated});
  auto playbook = login_dsl::ops::read_playbook(json::member_or_null(*package, "dsl"));
  if (!playbook) co_return Outcome::reject({FailureCode::failed, "login DSL 解析失败: " + playbook.error().message});
  Json variables = Json::object();
  // The playbook variables keep the package's JSON values, null when a member is absent, while the
  // driver gets the account name as text, empty when absent.
  variables["username"] = json::member_or_null(*package, "username");
  variables["password"] = json::member_or_null(*package, "password");
  const std::string account_name = json::text_member(*package, "username").value_or("");

  auto page = co_await instance->page_ws(ctx.rt.blocking);
  if (!page) co_return Outcome::reject({FailureCode::not_ready, page.error().message()});
  auto session = co_await cdp::cdp_connect(ctx.rt.blocking, *page);
  if (!session) co_return Outcome::reject({FailureCode::not_ready, session.error().message()});

  signin_page::SellerCdpExecutor driver(locale, account_name, login_dsl::ops::selectors_json(*playbook),
                                  std::move(*session));
  login_work::CoreDeps deps(settings.production, jwt, shop, login_work::EmailOtpSession(false));
  emit(ctx, "start", shop);
  // The limit covers the playbook alone. The agent's run further down is bounded by its step
  // count, not by run_limit.
  auto ran = co_await runtime::with_timeout(login_dsl::interpreter::run(*playbook, driver, deps, variables),
                                            settings.run_limit);
  if (!ran) {
    emit(ctx, "error", shop, {{"error", kLoginRunTimedOut}});
    co_return Outcome::reject({FailureCode::timed_out, kLoginRunTimedOut});
  }
  // Two layers of result: `ran` is empty on a timeout, while `run` holds the interpreter's own
  // success or error. On success its boolean selects "already" (true) or "done" (false), and both
  // resolve the command.
  auto& run = *ran;
  if (run) {
    emit(ctx, *run ? "already" : "done", shop);
    co_return Outcome::resolve();
  }

  // Kept for the end: if the agent does not finish, the page and the caller get this playbook
  // error, not the agent's.
  const auto error = run.error().display();
  if (run.error().variant != InterpreterError::Variant::MissingSelector) {
    emit(ctx, "error", shop, {{"error", error}});
    co_return Outcome::reject({FailureCode::failed, error});
  }
  emit(ctx, "takeover", shop);
  BrowserAgent agent = settings.agent ? settings.agent : unavailable_agent();
  // For this error `text` is the key of the missing selector. The agent's default model is used,
  // with at most 20 steps.
  AgentTask task{base, jwt, shop, agent_task_text(run.error().text), std::nullopt, 20};
  auto handed_over = agent(std::move(task));
  auto outcome = co_await std::move(handed_over);
  // Only an answered run counts as a finished login. Stopping at max_steps or on llm_error takes
  // the same failing path as an agent that returned an error, but without the log line.
  if (outcome && outcome->stop == AgentOutcome::Stop::answered) {
    emit(ctx, "takeover-done", shop, {{"summary", outcome->final_text.value_or("")}});
    co_return Outcome::resolve();
  }
  if (!outcome) log::warn("[auto-login] takeover not finished shop={}: {}", shop, outcome.error().message);
  // Two events are sent: the first ends the takeover, the second ends the login with the
  // playbook's error.
  emit(ctx, "takeover-failed", shop);
  emit(ctx, "error", shop, {{"error", error}});
  co_return Outcome::reject({FailureCode::failed, error});
}

}  // namespace

// Its error arrives through the awaited result, so run_login reports "takeover-failed" and then
// the playbook's error, as for a real agent that fails.
BrowserAgent unavailable_agent() {
  return [](AgentTask) -> asio::awaitable<Result<AgentOutcome>> { co_return fail(kAgentUnavailable); };
}

// An empty locale never enters the loop and also gives "zh". Surrounding white space is kept when
// there is other text, so " en" stays " en".
std::string effective_locale(std::string_view locale) {
  for (char c : locale) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return std::string(locale);
  }
  return "zh";
}

std::string agent_task_text(std::string_view missing_key) {
  // The key is cut before display() formats it, so the limit applies to the raw key and not to the
  // length of the formatted text.
  const InterpreterError bounded{InterpreterError::Variant::MissingSelector, cut_utf8(missing_key, kAgentErrorLimit)};
  return "Amazon 卖家自动登录卡住(SELECTOR_MISS:" + bounded.display() +
         ")。请接管这个登录页面:先 browser.snapshot 观察,完成卡住的那一步并推进到登录完成(账号已在流程中填写),"
         "完成后用文字总结当前登录状态。";
}

TaskBody login_account(LoginSettings settings) {
  // This lambda is not a coroutine itself: it copies the settings into run_login's frame, so the
  // running login does not depend on the closure.
  return [settings = std::move(settings)](CallContext ctx) { return run_login(std::move(ctx), settings); };
}

TaskBody start_login_assist_body(LoginSettings settings) {
  // Here the lambda is the coroutine and reads `settings` through its closure, so the TaskBody
  // must outlive the call until the environment has been built.
  return [settings = std::move(settings)](CallContext ctx) -> asio::awaitable<Outcome> {
    login_assistant::AssistArgs args{ctx.args.text("shopId"), ctx.args.text("cdpUrl"), ctx.args.text("base"),
                                     ctx.args.text("jwt"), ctx.args.text("locale")};
    auto env = assist_env(settings, ctx.services);
    auto starting = login_assistant::start_login_assist(std::move(env), std::move(args));
    auto started = co_await std::move(starting);
    if (!started) co_return Outcome::reject({FailureCode::failed, started.error().message});
    co_return Outcome::resolve();
  };
}

TaskBody stop_login_assist_body() {
  return [](CallContext ctx) -> asio::awaitable<Outcome> {
    auto stopped = login_assistant::stop_login_assist(ctx.services.assist_env(), ctx.args.text("shopId"));
    if (!stopped) co_return Outcome::reject({FailureCode::failed, stopped.error().message});
    co_return Outcome::resolve();
  };
}

}  // namespace vorlix::desktop
