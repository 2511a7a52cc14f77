#include "vorlix/signin_page/assist_script.h"

#include <utility>

#include "vorlix/signin_page/signin_probe.h"
#include "vorlix/marketplace/origins.h"

namespace vorlix::signin_page {

namespace detail {
// The in-page function, compiled in from assist_script.js, written like the probe's.
extern const std::string_view kAssistScript;
}  // namespace detail

namespace {

using json::Json;

enum class Mode { inspect, reconcile, fill_otp };

Json options_of(Mode mode, const AssistOptions& o, bool protection) {
  Json options = Json::object();
  options["origins"] = marketplace::amazon_origins();
  options["username"] = o.username;
  options["otpType"] = o.otp_type;
  // Only the credential step may carry the password into the page.
  options["password"] = mode == Mode::reconcile ? o.password : std::string();
  options["fieldProtection"] = protection;
  switch (mode) {
    case Mode::inspect:
      options["mode"] = "inspect";
      break;
    case Mode::reconcile:
      options["credentialsOnly"] = o.credentials_only;
      break;
    case Mode::fill_otp:
      options["mode"] = "fillOtp";
      options["otpKind"] = o.otp_kind;
      options["value"] = o.value;
      options["expectedDocumentId"] = o.expected_document_id ? Json(*o.expected_document_id) : Json(nullptr);
      break;
  }
  return options;
}

asio::awaitable<Result<Json>> apply(cdp::CdpSession& session, Mode mode, AssistOptions o) {
  // The account guard's switch lives in the page's main world; reading it there
  // carries nothing secret.
  auto protection = co_await cdp::cdp_eval(session, "globalThis.__vorlixLoginFieldProtection === true");
  if (!protection) co_return fail(protection.error().message());
  const bool on = protection->is_boolean() && protection->get<bool>();
  auto expression = assist_expression(options_of(mode, o, on));
  auto value = co_await eval_on_signin_page(session, std::move(expression));
  if (!value) co_return std::unexpected(value.error());
  if (!*value) co_return assist_blocked_result();
  if (!(*value)->is_object()) co_return fail("JS 执行异常: " + json::dump_compact(**value));
  co_return std::move(**value);
}

}  // namespace

Json assist_blocked_result() {
  Json result = Json::object();
  result["blocked"] = true;
  result["credentialStage"] = false;
  result["otpKind"] = "unknown";
  result["methodSelected"] = false;
  return result;
}

std::string assist_expression(const Json& options) {
  std::string expression(detail::kAssistScript);
  expression += json::dump_sorted(options.is_object() ? options : Json::object());
  expression += ")";
  return expression;
}

asio::awaitable<Result<Json>> cdp_assist_inspect(cdp::CdpSession& session, AssistOptions options) {
  co_return co_await apply(session, Mode::inspect, std::move(options));
}

asio::awaitable<Result<Json>> cdp_assist_reconcile(cdp::CdpSession& session, AssistOptions options) {
  co_return co_await apply(session, Mode::reconcile, std::move(options));
}

asio::awaitable<Result<Json>> cdp_assist_fill_otp(cdp::CdpSession& session, AssistOptions options) {
  co_return co_await apply(session, Mode::fill_otp, std::move(options));
}

}  // namespace vorlix::signin_page
