#pragma once
// The login interpreter's services over the cloud API, for one login run: the
// shop's e-mail one-time code (polled, each code used once), its current TOTP code,
// and the browser's cookies handed to the cloud.
//
//   login_work::CoreDeps deps(cloud, jwt, shop_id, login_work::EmailOtpSession(false));
//   auto logged_in = co_await login_dsl::interpreter::run(playbook, driver, deps, variables);
//
// Requests carry the bearer token and go out without a proxy, on the caller's executor.
// Codes are never logged.

#include <chrono>
#include <optional>
#include <string>

#include "vorlix/cloud_client/call.h"
#include "vorlix/login_work/email_otp.h"
#include "vorlix/login_dsl/interpreter.h"

namespace vorlix::login_work {

class CoreDeps : public login_dsl::InterpreterDeps {
 public:
  struct Timing {
    std::chrono::milliseconds otp_interval{std::chrono::seconds(3)};  // between e-mail code polls
    std::chrono::milliseconds request_limit{std::chrono::seconds(180)};  // TOTP and cookie requests
  };

  CoreDeps(cloud_client::Endpoint cloud, std::string jwt, std::string shop_id, EmailOtpSession email_otp,
           Timing timing);
  CoreDeps(cloud_client::Endpoint cloud, std::string jwt, std::string shop_id, EmailOtpSession email_otp)
      : CoreDeps(std::move(cloud), std::move(jwt), std::move(shop_id), std::move(email_otp), Timing{}) {}

  // The run's session; a second call waits for a code the first did not return.
  asio::awaitable<Result<std::string>> fetch_otp(std::uint64_t timeout_ms) override;
  // POST {base}/seller/shops/{shop}/totp: the reply's `code` text. "totp 请求失败: ...",
  // "totp HTTP 500 Internal Server Error", "totp 响应解析失败: ...", "totp 响应缺少 code".
  asio::awaitable<Result<std::string>> fetch_totp() override;
  // POST {base}/seller/shops/{shop}/cookies with the text as the JSON body. Never
  // fails: a problem is logged ("[auto-login] persist cookies skipped: ...") and dropped.
  asio::awaitable<Status> persist_cookies(std::string cookies_json) override;

 private:
  cloud_client::Call shop_call(std::string_view leaf) const;

  cloud_client::Endpoint cloud_;
  std::string jwt_;
  std::string shop_id_;
  EmailOtpSession email_otp_;
  Timing timing_;
};

}  // namespace vorlix::login_work
