/*
 * Builds the failures a login preflight reports: a code, a message for the user and whether a
 * retry makes sense. Named builders hold the fixed texts, for_status chooses by HTTP status, and
 * of() maps a package error onto one of them. Several builders share a code, so the message is
 * what tells those cases apart.
 */
#include "vorlix/launch/preflight_failure.h"

namespace vorlix::launch {

json::Json LoginPreflightFailure::to_json() const {
  json::Json out = json::Json::object();
  out["code"] = std::string(failure_codes::failure_code_name(code));
  out["message"] = message;
  out["retryable"] = retryable;
  return out;
}

std::string LoginPreflightFailure::to_text() const { return json::dump_compact(to_json()); }

namespace preflight_failure {
namespace {

using failure_codes::FailureCode;

// Callers below pass true only for network, throttling and server trouble, which may clear up
// without the user changing anything.
LoginPreflightFailure make(FailureCode code, const char* message, bool retryable) {
  return {code, message, retryable};
}

}  // namespace

LoginPreflightFailure environment_mismatch() {
  return make(FailureCode::environment_mismatch, "账号或浏览器环境标识无效", false);
}
LoginPreflightFailure base_invalid() {
  return make(FailureCode::login_configuration_invalid, "登录服务地址无效，请检查客户端配置", false);
}
LoginPreflightFailure no_usable_token() {
  return make(FailureCode::auth_expired, "客户端登录身份已变化或过期，请重新登录后再启动", false);
}
// For a token that was chosen but whose owner cannot be read; it shares auth_expired with
// no_usable_token.
LoginPreflightFailure owner_unknown() { return make(FailureCode::auth_expired, "无法确认登录身份，请重新登录客户端", false); }
LoginPreflightFailure client_unavailable() {
  return make(FailureCode::network_unavailable, "登录检查连接不可用，请检查网络后重试", true);
}
LoginPreflightFailure no_response() {
  return make(FailureCode::network_unavailable, "无法连接登录服务，请检查网络后重试", true);
}
// Exact statuses are tested first, then the 5xx range. Thus 503 is server_unavailable and
// retryable, while 400 or 302 falls through to login_configuration_invalid and is not.
LoginPreflightFailure for_status(int status) {
  if (status == 401) return make(FailureCode::auth_expired, "客户端登录已过期，请重新登录后再启动", false);
  if (status == 403) return make(FailureCode::access_denied, "当前用户没有此账号的浏览器使用权限", false);
  if (status == 404) return make(FailureCode::account_not_found, "账号或浏览器环境已不存在，请刷新账号列表", false);
  if (status == 429) return make(FailureCode::request_throttled, "登录检查暂时繁忙，请稍后重试", true);
  if (status >= 500 && status <= 599) return make(FailureCode::server_unavailable, "服务器暂时不可用，请稍后重试", true);
  return make(FailureCode::login_configuration_invalid, "账号登录配置无效，请检查站点和登录方式", false);
}
// Treated as server trouble and so retryable, unlike playbook_incomplete, which needs the
// configuration changed.
LoginPreflightFailure unreadable_reply() {
  return make(FailureCode::server_unavailable, "登录检查响应异常，请稍后重试", true);
}
LoginPreflightFailure username_missing() {
  return make(FailureCode::credentials_missing, "此账号未保存登录邮箱或用户名，请先补充后再启动", false);
}
LoginPreflightFailure password_missing() {
  return make(FailureCode::credentials_missing, "此账号未保存有效登录密码，请先补充密码后再启动", false);
}
LoginPreflightFailure playbook_incomplete() {
  return make(FailureCode::login_configuration_invalid, "账号登录配置不完整，请检查站点和登录方式", false);
}

LoginPreflightFailure of(const login_work::PackageFailure& failure) {
  using K = login_work::PackageErrc;
  // There is no default label, so a compiler can warn when a new error kind is not mapped here.
  // Only refused makes use of the failure's status.
  switch (failure.kind) {
    case K::environment_mismatch: return environment_mismatch();
    case K::base_invalid: return base_invalid();
    case K::no_usable_token: return no_usable_token();
    case K::client_unavailable: return client_unavailable();
    case K::no_response: return no_response();
    case K::refused: return for_status(failure.status);
    case K::unreadable_reply: return unreadable_reply();
    case K::username_missing: return username_missing();
    case K::password_missing: return password_missing();
    case K::playbook_incomplete: return playbook_incomplete();
  }
  // Reached only when kind holds none of the listed values; the result is then a retryable network
  // failure.
  return no_response();
}

}  // namespace preflight_failure
}  // namespace vorlix::launch
