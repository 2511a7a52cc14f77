/*
 * Carries out the page's agent requests on the desktop registry and turns what comes back into an
 * Outcome. A single tool call and the model-driven run take the signed-in user from the app's
 * state; a batch scenario dispatches its steps without looking at the sign-in. A scenario name is
 * expanded into a list of steps, and each step is awaited before the next starts, with a progress
 * event ahead of it. Failures of a single call are mapped to page codes by kind, while failures
 * inside a scenario are collected in its result.
 */
#include "agent_tool_handler.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "daemon_control.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/launch/results.h"
#include "vorlix/uuid/uuid.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
using json::Json;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time does not distort it. Fractions are
// cut off: 1999.9 ms reads as 1999. `since` must not lie in the future, because a negative count
// would wrap in the unsigned cast.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A registry command's failure as the page is given it: its kind decides the code.
Rejection command_rejection(command_registry::CommandError error) {
  using command_registry::CommandErrc;
  // The kinds that have no page code of their own break out of the switch and end in the general
  // `failed` below, with their message kept.
  switch (error.kind) {
    case CommandErrc::unknown_command: return {FailureCode::unknown_command, std::move(error.message)};
    case CommandErrc::bad_args: return {FailureCode::invalid_argument, std::move(error.message)};
    case CommandErrc::credentials: return {FailureCode::signed_out, std::move(error.message)};
    case CommandErrc::refused: return {FailureCode::refused, std::move(error.message)};
    case CommandErrc::cloud: return {FailureCode::cloud_failed, std::move(error.message)};
    case CommandErrc::timeout: return {FailureCode::timed_out, std::move(error.message)};
    case CommandErrc::not_running: return {FailureCode::not_ready, std::move(error.message)};
    case CommandErrc::not_found: return {FailureCode::not_found, std::move(error.message)};
    case CommandErrc::app_unreachable:
    case CommandErrc::app_refused:
    case CommandErrc::tool:
    case CommandErrc::failed: break;
  }
  return {FailureCode::failed, std::move(error.message)};
}

// The same as the command's outcome; a cloud's refusal carries its status beside the message.
Outcome command_outcome(command_registry::CommandError error) {
  // The status is read before the error is moved into the rejection. Zero stands for no status: a
  // cloud error with 403 adds {"status": 403}, while one with 0 is rejected like any other kind.
  const int status = error.kind == command_registry::CommandErrc::cloud ? error.status : 0;
  auto rejection = command_rejection(std::move(error));
  if (status == 0) return Outcome::reject(std::move(rejection));
  return Outcome::reject(std::move(rejection), json::Json{{"status", status}});
}

// A missing auth state and a signed-out user both give nothing, so callers cannot tell the two
// apart.
std::optional<UserAuth> signed_in(CallContext& ctx) {
  auto auth = ctx.app.state<SellerDaemonAuth>();
  return auth ? auth->get() : std::nullopt;
}

// UTC, not local time. The 16 bytes leave room for the eight characters of the time and the
// closing null.
std::string utc_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

// The origin constant ends without a slash, so `path` has to bring its own leading one.
Json url_args(std::string path) {
  Json args = Json::object();
  args["url"] = std::string(kSellerConsoleOrigin) + std::move(path);
  return args;
}

}  // namespace

// Steps run in list order, which is why the navigation stands before the snapshot that should show
// its page. "check" and "screenshot" contain no navigation.
std::optional<std::vector<std::pair<std::string, Json>>> batch_template(std::string_view name) {
  using Steps = std::vector<std::pair<std::string, Json>>;
  const Json none = Json::object();
  if (name == "check") return Steps{{"browser.snapshot", none}};
  if (name == "cookie") return Steps{{"browser.navigate", url_args("/")}, {"browser.snapshot", none}};
  if (name == "orders") {
    return Steps{{"browser.navigate", url_args("/orders/v3/ref=xx_myo_dnav_xx")},
                 {"browser.snapshot", none},
                 {"browser.screenshot", none}};
  }
  if (name == "screenshot") return Steps{{"browser.snapshot", none}, {"browser.screenshot", none}};
  return std::nullopt;
}

// The coroutine reaches `registry` through the closure, not through its own frame, so the returned
// TaskBody has to stay alive until a started call has ended. The same holds for the other two
// bodies made here.
TaskBody execute_agent_tool_call(std::shared_ptr<const DesktopRegistry> registry) {
  return [registry](CallContext ctx) -> asio::awaitable<Outcome> {
    const std::string account = ctx.args.text("accountId");
    const std::string& cmd = ctx.args.text("cmd");
    // Any dot marks a full name: "snapshot" becomes "browser.snapshot", while "browser.snapshot"
    // stays as it is.
    std::string name = cmd.find('.') != std::string::npos ? cmd : "browser." + cmd;
    const Json* given = ctx.args.value("args");
    // Left-out arguments reach the registry as JSON null, not as an empty object.
    Json args = given ? *given : Json(nullptr);
    auto user = signed_in(ctx);
    // A signed-out user does not stop the call here; it is dispatched with an empty token, unlike
    // `run_browser_agent`, which refuses.
    std::string token = user ? user->token : "";

    const auto started = Clock::now();
    auto dispatching = registry->dispatch_as_user(name, account, std::move(args), std::move(token));
    auto result = co_await std::move(dispatching);
    // Written for failed calls too, and before the result is moved out below.
    std::fprintf(stderr, "%s\n",
                 fmt::format("[agent-tool-timing] cmd={} account={} {}ms ok={}", name, account, elapsed_ms(started),
                             result.has_value())
                     .c_str());
    if (!result) co_return command_outcome(std::move(result.error()));
    co_return Outcome::resolve(std::move(*result));
  };
}

std::string unknown_template_text(std::string_view name) {
  return fmt::format("未知任务模板: {}，自定义任务需要安装 OpenClaw", name);
}

asio::awaitable<std::expected<launch::TaskResult, std::string>> run_batch_task(
    CallContext ctx, std::shared_ptr<const DesktopRegistry> registry, std::string account, std::string template_name,
    std::string browser_account) {
  // Only the commands follow `browser_account`; the result and the progress events keep naming
  // `account`.
  if (browser_account.empty()) browser_account = account;
  launch::TaskResult result;
  result.account_id = account;
  // The id and the template are both settled before the first dispatch, so either failure returns
  // with no command run and no event sent.
  auto task_id = uuid::random_uuid();
  if (!task_id) co_return std::unexpected(std::string(kNoTaskIdText));
  result.task_id = std::move(*task_id);
  const auto started = Clock::now();
  auto steps = batch_template(template_name);
  if (!steps) co_return std::unexpected(unknown_template_text(template_name));

  // A failed step does not end the loop. If the navigation of "orders" fails, the snapshot and the
  // screenshot still run, the log holds six lines, and the error names "browser.navigate" even
  // when later steps fail as well.
  std::optional<std::string> first_failure;
  for (auto& [command, args] : *steps) {
    std::string message = fmt::format("[{}] 执行: {} {}", utc_clock(), command, args.dump());
    // Copied here because the same text is moved into the progress event below.
    result.logs.push_back(message);
    Json progress = Json::object();
    progress["accountId"] = account;
    progress["message"] = std::move(message);
    progress["taskId"] = result.task_id;
    (void)ctx.app.emit_all(kTaskProgressEvent, progress);
    auto dispatching = registry->dispatch(command, browser_account, args);
    auto ran = co_await std::move(dispatching);
    if (ran) {
      result.logs.push_back("  ✅ 成功");
    } else {
      result.logs.push_back("  ⚠️ 命令失败: " + ran.error().message);
      if (!first_failure) first_failure = fmt::format("{}: {}", command, ran.error().message);
    }
  }
  // Success only when every step succeeded; the first failure is the task's error.
  result.success = !first_failure;
  result.error_message = std::move(first_failure);
  // Counts the steps of the template, failed ones included: "orders" reports 3 whatever happened.
  result.summary = fmt::format("场景B任务 {} 完成，共执行 {} 条命令", template_name, steps->size());
  result.duration_ms = elapsed_ms(started);
  co_return result;
}

// Rejects only when the run could not begin. A scenario with failed steps still resolves, so the
// page has to read the success member of the result.
TaskBody execute_batch_task_agent(std::shared_ptr<const DesktopRegistry> registry) {
  return [registry](CallContext ctx) -> asio::awaitable<Outcome> {
    auto running = run_batch_task(ctx, registry, ctx.args.text("accountId"), ctx.args.text("template"));
    auto result = co_await std::move(running);
    if (!result) co_return Outcome::reject({FailureCode::failed, std::move(result.error())});
    co_return Outcome::resolve(result->to_json());
  };
}

TaskBody run_browser_agent(std::shared_ptr<const DesktopRegistry> registry) {
  return [registry](CallContext ctx) -> asio::awaitable<Outcome> {
    // Only the two texts are copied; a sign-in or sign-out never waits for a run.
    auto user = signed_in(ctx);
    if (!user) co_return Outcome::reject({FailureCode::signed_out, kNotSignedIn});
    const std::string& model = ctx.args.text("model");
    std::optional<std::string> chosen;
    // A model of nothing but white space counts as no choice. Otherwise the text is passed on as
    // given, surrounding spaces included.
    if (!control_client::daemon::trim_white_space(model).empty()) chosen = model;
    // Only an absent maxSteps becomes 20; a given 0 stays 0.
    const auto max_steps = static_cast<std::uint32_t>(ctx.args.opt_unsigned("maxSteps").value_or(20));

    auto running = registry->run_agent(user->api_base, user->token, ctx.args.text("accountId"), ctx.args.text("task"),
                                       std::move(chosen), max_steps);
    auto outcome = co_await std::move(running);
    Json reply = Json::object();  // keys in byte order
    // `final` and `fixCandidate` are present in every reply, as null when there is no value, so
    // the page need not test for the keys.
    reply["final"] = outcome.final_text ? Json(*outcome.final_text) : Json(nullptr);
    if (outcome.fix_candidate) {
      Json fix = Json::object();
      fix["newSelector"] = outcome.fix_candidate->new_selector;
      fix["selectorKey"] = outcome.fix_candidate->selector_key;
      reply["fixCandidate"] = std::move(fix);
    } else {
      reply["fixCandidate"] = nullptr;
    }
    reply["steps"] = outcome.steps;
    reply["stop"] = outcome.stop.text();
    co_return Outcome::resolve(std::move(reply));
  };
}

}  // namespace vorlix::desktop
