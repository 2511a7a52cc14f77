// A whole login playbook in a real chromium: the interpreter, the seller page driver
// and the cloud services, against fixture pages served over loopback HTTPS at the
// marketplace's own host names, and a fake cloud for the TOTP code and the cookies.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/login_work/core_deps.h"
#include "vorlix/signin_page/seller_driver.h"
#include "vorlix/login_dsl/interpreter.h"
#include "vorlix/testsupport/block_on.h"
#include "page_suite.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "test_paths.h"

namespace vorlix::signin_page {
namespace {

using json::Json;
using testsupport::Reply;
using namespace std::chrono_literals;

const std::string kPlaybook = R"({
  "steps": [
    {"op": "goto", "url": "HOST/ap/signin?f=pb_signin"},
    {"op": "banner", "phase": "filling-email"},
    {"op": "wait", "selector_key": "login.emailInput", "timeout_ms": 20000},
    {"op": "fill", "selector_key": "login.emailInput", "value_ref": "$username"},
    {"op": "banner", "phase": "filling-password"},
    {"op": "fill", "selector_key": "login.passwordInput", "value_ref": "$password"},
    {"op": "click", "selector_key": "login.submit"},
    {"op": "sleep", "ms": 1500},
    {"op": "ifSelector", "selector_key": "login.otpInput", "timeout_ms": 20000, "then": [
      {"op": "fetchTotp"},
      {"op": "fill", "selector_key": "login.otpInput", "value_ref": "$_totp"},
      {"op": "click", "selector_key": "login.otpSubmit"},
      {"op": "sleep", "ms": 1500}
    ], "else": [{"op": "fail", "reason": "no code page"}]},
    {"op": "wait", "selector_key": "home.nav", "timeout_ms": 20000},
    {"op": "persistCookies"},
    {"op": "banner", "phase": "done"},
    {"op": "checkLoggedIn", "selector_key": "home.nav", "not_text": "sign in"},
    {"op": "fail", "reason": "not signed in"}
  ],
  "selectors": {
    "login.emailInput": ["#ap_email"],
    "login.passwordInput": ["#ap_password"],
    "login.submit": ["#signInSubmit"],
    "login.otpInput": ["#auth-mfa-otpcode"],
    "login.otpSubmit": ["#auth-signin-button-input"],
    "home.nav": ["#sc-mkt-picker-switcher-select"]
  }
})";

login_dsl::ops::Playbook playbook_at(const std::string& host, bool with_goto = true, std::uint64_t wait_ms = 20000) {
  std::string text = kPlaybook;
  text.replace(text.find("HOST"), 4, host);
  auto value = json::parse(text);
  auto playbook = login_dsl::ops::read_playbook(*value);
  if (!with_goto) playbook->steps.erase(playbook->steps.begin());
  std::get<login_dsl::ops::Wait>(playbook->steps[with_goto ? 2 : 1].op).timeout_ms = wait_ms;
  return *playbook;
}

class PlaybookRun : public testing::PageSuite<PlaybookRun> {
 public:
  static constexpr const char* kPages = VORLIX_PLAYBOOK_PAGES;

 protected:
  void SetUp() override {
    PageSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cloud_.on("POST", "/api/v1/seller/shops/shop-1/totp", Reply::json(200, R"({"code":"246810"})"));
    cloud_.on("POST", "/api/v1/seller/shops/shop-1/cookies", Reply::json(200, "{}"));
  }

  // Runs the playbook on the tab; the display form of its error, or "true"/"false".
  std::string run(const std::string& target, login_dsl::ops::Playbook playbook) {
    return testsupport::block_on([](std::string ws, std::string cloud, login_dsl::ops::Playbook playbook)
                                     -> asio::awaitable<std::string> {
      auto session = co_await cdp::open_session(testsupport::run_time().blocking, ws);
      if (!session) co_return "no session: " + session.error().message();
      SellerCdpExecutor driver("en", std::string("seller@example.com"), login_dsl::ops::selectors_json(playbook),
                               std::move(*session));
      login_work::CoreDeps deps(cloud_client::Endpoint(cloud + "/api/v1"), "jwt-run", "shop-1",
                    login_work::EmailOtpSession(false));
      Json variables = Json::object();
      variables["username"] = "seller@example.com";
      variables["password"] = "pw-Secret-42";
      auto result = co_await login_dsl::interpreter::run(playbook, driver, deps, variables);
      co_await cdp::close(std::move(driver.session()));
      if (!result) co_return result.error().display();
      co_return *result ? "true" : "false";
    }(browser_->chromium().page_ws(target), cloud_.base(), std::move(playbook)));
  }

  Json eval(const std::string& target, const std::string& expression) {
    auto value = browser_->eval(browser_->chromium().page_ws(target), expression);
    return value ? *value : Json(value.error().message);
  }

  testsupport::FakeCloud cloud_;
};

TEST_F(PlaybookRun, SignsInWithPasswordAndTotpOnTheMarketplaceOrigin) {
  const auto target = open_tab("about:blank");
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(run(target, playbook_at("https://sellercentral.amazon.com")), "true");

  EXPECT_EQ(eval(target, "location.href"), Json("https://sellercentral.amazon.com/home?f=pb_home"));
  EXPECT_EQ(eval(target, "sessionStorage.getItem('email')"), Json("seller@example.com"));
  EXPECT_EQ(eval(target, "sessionStorage.getItem('password')"), Json("pw-Secret-42"));
  EXPECT_EQ(eval(target, "sessionStorage.getItem('otp')"), Json("246810"));
  EXPECT_EQ(eval(target, "document.getElementById('vorlix-login-banner').shadowRoot.getElementById('txt').textContent"),
            Json("✅ Signed in"));

  const auto totp = cloud_.requests_to("/api/v1/seller/shops/shop-1/totp");
  ASSERT_EQ(totp.size(), 1u);
  EXPECT_EQ(totp[0].headers.at("authorization"), "Bearer jwt-run");
  const auto cookies = cloud_.requests_to("/api/v1/seller/shops/shop-1/cookies");
  ASSERT_EQ(cookies.size(), 1u);
  auto sent = json::parse(cookies[0].body);
  ASSERT_TRUE(sent && sent->is_array()) << cookies[0].body;
  bool session_cookie = false;
  for (const auto& c : *sent) session_cookie = session_cookie || c.value("name", "") == "session-token";
  EXPECT_TRUE(session_cookie) << cookies[0].body;
}

TEST_F(PlaybookRun, TheSamePlaybookIsRefusedOutsideTheOrigins) {
  const std::string lookalike = "https://sellercentral.amazon.com.evil.test";
  const auto blank = open_tab("about:blank");
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(run(blank, playbook_at(lookalike)), "Cdp(\"" + std::string(kOutsideSigninOrigins) + "\")");
  EXPECT_EQ(eval(blank, "location.href"), Json("about:blank"));

  // Already on the look-alike page: its fields never count as found and stay empty.
  const auto target = open_tab(lookalike + "/ap/signin?f=pb_signin");
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(run(target, playbook_at(lookalike, false, 1500)), "ElementNotFound(\"login.emailInput\")");
  EXPECT_EQ(eval(target, "document.getElementById('ap_email').value + document.getElementById('ap_password').value"),
            Json(""));
  EXPECT_EQ(eval(target, "document.getElementById('vorlix-login-banner')"), Json(nullptr));
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace vorlix::signin_page
