#pragma once
// The login interpreter's page driver over one page-level DevTools session of an
// account browser. It acts only on the marketplace's sign-in origins: every page
// operation first checks the main frame's address against the origin list (from the
// DevTools side), its scripts run in an isolated world with selectors and texts passed
// as JSON data, and values go into the page only through the checked fill.
//
//   signin_page::SellerCdpExecutor driver(locale, username, login_dsl::ops::selectors_json(playbook),
//                                   std::move(page_session));
//   auto logged_in = co_await login_dsl::interpreter::run(playbook, driver, services, variables);
//
// An element reference is the CSS selector alternative that wait_for found visible.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/login_dsl/interpreter.h"
#include "vorlix/signin_page/signin_probe.h"

namespace vorlix::signin_page {

namespace asio = boost::asio;

// Refusals of the driver's own operations.
inline constexpr std::string_view kClickPageChanged = "登录页面或验证方式已变化，请重新确认";
inline constexpr std::string_view kClickTargetGone = "登录按钮已变化或不可用";
inline constexpr std::string_view kTextElementGone = "登录元素已变化";
inline constexpr std::string_view kOtpSourceChanged = "验证码来源或账号已变化，请重新确认登录页面";
inline constexpr std::string_view kOtpFieldUnfillable = "验证码字段不可填充";
inline constexpr std::string_view kOtpPageUnknown = "验证码页面不可识别";
// A navigation target, key press or cookie read on a page outside the sign-in origins.
inline constexpr std::string_view kOutsideSigninOrigins = "页面不在允许的登录站点内，已停止操作";

// The DOM `code` of a key name as the login steps write it: "KeyA" for a letter,
// "Digit1" for a digit, the standard code of a named key ("Enter", "Tab", "Escape",
// "ArrowUp", ...), and "" for a name it does not know.
std::string dom_key_code(std::string_view key);

class SellerCdpExecutor : public login_dsl::CdpExecutor {
 public:
  // The page's fixed pauses; tests shorten them.
  struct Timing {
    std::chrono::milliseconds after_navigate{500};
    std::chrono::milliseconds wait_round{400};
    std::chrono::milliseconds before_press{120};   // mouse moved → pressed
    std::chrono::milliseconds before_release{40};  // pressed → released
  };

  SellerCdpExecutor(std::string locale, std::optional<std::string> expected_username, json::Json selectors,
                    cdp::CdpSession session, Timing timing);
  SellerCdpExecutor(std::string locale, std::optional<std::string> expected_username, json::Json selectors,
                    cdp::CdpSession session)
      : SellerCdpExecutor(std::move(locale), std::move(expected_username), std::move(selectors), std::move(session),
                          Timing{}) {}

  asio::awaitable<Status> goto_(std::string url) override;
  asio::awaitable<Result<std::optional<std::string>>> wait_for(std::vector<std::string> selectors,
                                                               std::uint64_t timeout_ms) override;
  asio::awaitable<Status> fill(std::string element, std::string value) override;
  asio::awaitable<Status> click(std::string element) override;
  asio::awaitable<Status> press(std::string key) override;
  asio::awaitable<Result<std::string>> text_content(std::string element) override;
  asio::awaitable<Status> bind_otp_challenge(std::string kind) override;
  asio::awaitable<Status> show_banner(std::string phase, std::string text) override;
  asio::awaitable<Result<std::string>> dump_cookies() override;

  bool chinese() const { return chinese_; }
  cdp::CdpSession& session() { return session_; }

 private:
  struct OtpChallenge {
    std::string otp_selector;
    std::string document_key;
    std::string otp_kind;
  };

  asio::awaitable<Result<ProbeAnswer>> probe();

  std::string locale_;
  bool chinese_;
  std::optional<std::string> expected_username_;
  json::Json selectors_;
  std::optional<OtpChallenge> otp_challenge_;
  cdp::CdpSession session_;
  Timing timing_;
};

}  // namespace vorlix::signin_page
