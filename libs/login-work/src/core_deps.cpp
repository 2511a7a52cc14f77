/*
 * Makes the cloud requests a login needs for one shop: the emailed code, the TOTP code and the
 * saving of cookies. The endpoint, token, shop id and limits are held from construction and shared
 * by the requests. A failure to get either code goes back to the caller as text, while a failure
 * to save cookies is logged and the login carries on.
 */
#include "vorlix/login_work/core_deps.h"

#include <utility>

#include "vorlix/cloud_client/async.h"
#include "vorlix/log/log.h"

namespace vorlix::login_work {

CoreDeps::CoreDeps(cloud_client::Endpoint cloud, std::string jwt, std::string shop_id, EmailOtpSession email_otp,
                   Timing timing)
    : cloud_(std::move(cloud)),
      jwt_(std::move(jwt)),
      shop_id_(std::move(shop_id)),
      email_otp_(std::move(email_otp)),
      timing_(timing) {}

cloud_client::Call CoreDeps::shop_call(std::string_view leaf) const {
  // The shop id stays one path segment whatever it holds.
  return cloud_client::Call::post({"seller", "shops", shop_id_, leaf}).with_bearer(jwt_).with_limit(timing_.request_limit);
}

// Runs on the stored session, so repeated calls share its start time, deadline and set of codes
// already handed out.
asio::awaitable<Result<std::string>> CoreDeps::fetch_otp(std::uint64_t timeout_ms) {
  co_return co_await email_otp_.fetch_with_interval(cloud_, jwt_, shop_id_, timeout_ms, timing_.otp_interval);
}

asio::awaitable<Result<std::string>> CoreDeps::fetch_totp() {
  auto request = shop_call("totp");
  auto reply = co_await cloud_client::async_send(cloud_, std::move(request));
  // A nonzero status means the server answered, so it is reported; with status 0 there is just the
  // error's detail.
  if (!reply && reply.error().status != 0) {
    co_return fail("totp HTTP " + cloud_client::status_text(reply.error().status));
  }
  if (!reply) co_return fail("totp 请求失败: " + reply.error().detail);
  auto body = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!body) co_return fail("totp 响应解析失败: " + body.error().message);
  if (!body->is_object() || !body->contains("code") || !(*body)["code"].is_string()) {
    co_return fail("totp 响应缺少 code");
  }
  co_return (*body)["code"].get<std::string>();
}

// Gives success whatever the reply, so a caller can't learn from the result whether the cookies
// were stored.
asio::awaitable<Status> CoreDeps::persist_cookies(std::string cookies_json) {
  auto request = shop_call("cookies").with_json_text(std::move(cookies_json));
  auto reply = co_await cloud_client::async_send(cloud_, std::move(request));
  if (!reply && reply.error().status != 0) {
    log::warn("[auto-login] persist cookies skipped: HTTP {}", cloud_client::status_text(reply.error().status));
  } else if (!reply) {
    log::warn("[auto-login] persist cookies skipped: {}", reply.error().detail);
  }
  co_return Status{};
}

}  // namespace vorlix::login_work
