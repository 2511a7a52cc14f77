#include "vorlix/signin_page/signin_probe.h"

#include <utility>

#include "vorlix/json/member.h"
#include "vorlix/marketplace/origins.h"

#include "cdp_failure.h"

namespace vorlix::signin_page {

namespace detail {
// The in-page function, compiled in from signin_probe.js: "(" and a comment line, the
// arrow function, then ")(" so that the options and ")" complete the call.
extern const std::string_view kSigninProbeScript;
}  // namespace detail

namespace {

using cdp::CdpSession;
using detail::failed;
using json::Json;

// The browser's own limit for one evaluation; the client's reply limit comes on top.
constexpr int kEvaluationLimitMs = 10000;
// One named world per frame: the browser hands out the same world again for the same name.
constexpr std::string_view kWorldName = "vorlix-signin";

Json empty_probe_result() {
  Json result = Json::object();
  result["allowed"] = false;
  result["username"] = nullptr;
  result["password"] = nullptr;
  result["otp"] = nullptr;
  result["otpKind"] = "unknown";
  result["challenge"] = "";
  result["documentKey"] = "";
  return result;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Runtime.evaluate in one execution context, with cdp_eval's settings and texts.
asio::awaitable<Result<Json>> evaluate_in(CdpSession& session, std::int64_t context_id, std::string expression) {
  Json params = Json::object();
  params["expression"] = std::move(expression);
  params["contextId"] = context_id;
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  params["timeout"] = kEvaluationLimitMs;
  auto reply = co_await cdp::send_recv(session, "Runtime.evaluate", std::move(params));
  if (!reply) co_return failed(reply.error());
  if (reply->is_object() && reply->contains("exceptionDetails")) {
    co_return fail("JS 执行异常: " + json::dump_compact((*reply)["exceptionDetails"]));
  }
  if (!reply->is_object() || !reply->contains("result")) co_return Json(nullptr);
  const Json& result = (*reply)["result"];
  if (!result.is_object() || !result.contains("value")) co_return Json(nullptr);
  co_return result["value"];
}

// An isolated world in the page's main frame, once the frame's address is on the
// marketplace origin list; nothing when it is not. The address is asked twice: from
// the frame tree before the world exists, and from inside the world, which binds the
// answer to the very document the world belongs to (a navigation destroys the world,
// and a later evaluation in it fails instead of reaching the next page).
asio::awaitable<Result<std::optional<std::int64_t>>> open_signin_world(CdpSession& session) {
  auto tree = co_await cdp::send_recv(session, "Page.getFrameTree", Json::object());
  if (!tree) co_return failed(tree.error());
  const Json* frame = nullptr;
  if (tree->is_object() && tree->contains("frameTree") && (*tree)["frameTree"].is_object() &&
      (*tree)["frameTree"].contains("frame")) {
    frame = &(*tree)["frameTree"]["frame"];
  }
  if (frame == nullptr || !frame->is_object() || !frame->contains("id") || !(*frame)["id"].is_string() ||
      !frame->contains("url") || !(*frame)["url"].is_string()) {
    co_return std::optional<std::int64_t>{};
  }
  if (!marketplace::amazon_login_url((*frame)["url"].get<std::string>())) co_return std::optional<std::int64_t>{};

  Json params = Json::object();
  params["frameId"] = (*frame)["id"];
  params["worldName"] = std::string(kWorldName);
  auto world = co_await cdp::send_recv(session, "Page.createIsolatedWorld", std::move(params));
  if (!world) co_return failed(world.error());
  if (!world->is_object() || !world->contains("executionContextId") ||
      !(*world)["executionContextId"].is_number_integer()) {
    co_return fail("CDP 错误 [Page.createIsolatedWorld]: " + json::dump_compact(*world));
  }
  const auto context_id = (*world)["executionContextId"].get<std::int64_t>();

  auto href = co_await evaluate_in(session, context_id, "location.href");
  if (!href) co_return std::unexpected(href.error());
  if (!href->is_string() || !marketplace::amazon_login_url(href->get<std::string>())) {
    co_return std::optional<std::int64_t>{};
  }
  co_return std::optional<std::int64_t>{context_id};
}

}  // namespace

std::string amazon_dom_expression(Json options) {
  if (!options.is_object()) options = Json::object();
  options["origins"] = marketplace::amazon_origins();
  std::string expression(detail::kSigninProbeScript);
  expression += json::dump_sorted(options);
  expression += ")";
  return expression;
}

asio::awaitable<Result<Json>> cdp_amazon_probe(cdp::CdpSession& session, Json selectors,
                                               std::optional<std::string> expected_username) {
  auto world = co_await open_signin_world(session);
  if (!world) co_return std::unexpected(world.error());
  if (!*world) co_return empty_probe_result();

  Json options = Json::object();
  options["selectors"] = std::move(selectors);
  options["expectedUsername"] = optional_text(expected_username);
  co_return co_await evaluate_in(session, **world, amazon_dom_expression(std::move(options)));
}

ProbeAnswer probe_answer_of(const Json& answer) {
  return ProbeAnswer{
      .allowed = json::true_member(answer, "allowed"),
      .username = json::text_member(answer, "username"),
      .password = json::text_member(answer, "password"),
      .otp = json::text_member(answer, "otp"),
      .otp_kind = json::text_member(answer, "otpKind"),
      .challenge = json::text_member(answer, "challenge"),
      .document_key = json::text_member(answer, "documentKey"),
  };
}

asio::awaitable<Status> cdp_fill_amazon_checked(cdp::CdpSession& session, std::string selector, std::string value,
                                                std::optional<std::string> otp_kind,
                                                std::optional<std::string> expected_document_key,
                                                std::optional<std::string> expected_username,
                                                std::optional<Json> selectors) {
  auto world = co_await open_signin_world(session);
  if (!world) co_return std::unexpected(world.error());
  if (!*world) co_return fail(std::string(kFillRefused));

  // The account guard keeps its switch in the page's main world, out of the isolated
  // world's sight; reading it there carries nothing secret.
  auto protection = co_await cdp::cdp_eval(session, "globalThis.__vorlixLoginFieldProtection === true");
  if (!protection) co_return failed(protection.error());

  Json options = Json::object();
  options["mode"] = "fill";
  options["selector"] = std::move(selector);
  options["value"] = std::move(value);
  options["otpKind"] = optional_text(otp_kind);
  options["expectedDocumentKey"] = optional_text(expected_document_key);
  options["expectedUsername"] = optional_text(expected_username);
  options["selectors"] = selectors ? std::move(*selectors) : Json(nullptr);
  options["fieldProtection"] = protection->is_boolean() && protection->get<bool>();
  auto filled = co_await evaluate_in(session, **world, amazon_dom_expression(std::move(options)));
  if (!filled) co_return std::unexpected(filled.error());
  if (!filled->is_boolean() || !filled->get<bool>()) co_return fail(std::string(kFillRefused));
  co_return Status{};
}

asio::awaitable<Result<std::optional<Json>>> eval_on_signin_page(CdpSession& session, std::string expression) {
  auto world = co_await open_signin_world(session);
  if (!world) co_return std::unexpected(world.error());
  if (!*world) co_return std::optional<Json>();
  auto value = co_await evaluate_in(session, **world, std::move(expression));
  if (!value) co_return std::unexpected(value.error());
  co_return std::optional<Json>(std::move(*value));
}

}  // namespace vorlix::signin_page
