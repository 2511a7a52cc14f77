// The login assistant's in-page function against fixture pages in a real chromium.
// Every host name resolves to a loopback HTTPS server, so the pages load at the
// marketplace's own origins. One browser serves the suite; every case opens its own tab.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "one_connection.h"
#include "page_suite.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/signin_page/assist_script.h"
#include "test_paths.h"

namespace vorlix::signin_page {
namespace {

using cdp::cdp_eval;
using cdp::CdpSession;
using cdp::send_recv;
using json::Json;
using namespace std::chrono_literals;
using testing::on;

constexpr char kUser[] = "seller@example.com";
constexpr char kPassword[] = "Assist-Pass-9";
const std::string kSite = "https://sellercentral.amazon.com";

enum class Mode { inspect, reconcile, fill };

class AssistPages : public testing::PageSuite<AssistPages> {
 public:
  static constexpr const char* kPages = VORLIX_ASSIST_PAGES;

 protected:
  // Types `text` into the field as the person would: trusted input events.
  void type(const std::string& ws, const std::string& selector, const std::string& text) {
    page(ws, "document.querySelector(" + Json(selector).dump() + ").focus()");
    ASSERT_TRUE(on<Json>(ws, [&](CdpSession& s) { return send_recv(s, "Input.insertText", Json{{"text", text}}); }));
  }
  Json run(const std::string& ws, Mode mode, AssistOptions options) {
    auto result = on<Json>(ws, [&](CdpSession& s) -> asio::awaitable<Result<Json>> {
      switch (mode) {
        case Mode::inspect:
          return cdp_assist_inspect(s, options);
        case Mode::reconcile:
          return cdp_assist_reconcile(s, options);
        case Mode::fill:
          break;
      }
      return cdp_assist_fill_otp(s, options);
    });
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : Json();
  }
  Json value_of(const std::string& ws, const std::string& selector) {
    return page(ws, "document.querySelector(" + Json(selector).dump() + ").value");
  }
  Json clicks(const std::string& ws) { return page(ws, "window.__clicks"); }
};

AssistOptions credentials(std::string otp_type = "none") {
  return {.username = kUser, .password = kPassword, .otp_type = std::move(otp_type)};
}

// Members of `expected` must be in `actual` with the same values.
::testing::AssertionResult has(const Json& actual, const Json& expected) {
  for (const auto& item : expected.items()) {
    if (!actual.contains(item.key()) || actual[item.key()] != item.value()) {
      return ::testing::AssertionFailure() << "wanted " << expected.dump() << " in " << actual.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

const Json kBlocked = assist_blocked_result();

// One page, one call, what the answer and the page must show afterwards.
struct Case {
  std::string name;
  std::string url;  // after the site's origin
  Mode mode;
  AssistOptions options;
  Json answer;                                    // members the answer must have
  std::vector<std::pair<std::string, Json>> page;  // main-world expression → value
};

TEST_F(AssistPages, DecidesAndWritesByThePage) {
  const Json none = Json::array();
  const std::vector<Case> cases = {
      {"single form: both fields written and marked", "/ap/signin?f=assist&p=signin", Mode::reconcile, credentials(),
       {{"blocked", false}, {"credentialStage", true}, {"methodSelected", false}},
       {{"document.getElementById('ap_email').value", kUser},
        {"document.getElementById('ap_password').value", kPassword},
        {"document.getElementById('ap_password').getAttribute('data-vorlix-credential-filled')", "1"},
        {"document.getElementById('ap_password').readOnly", false},
        {"window.__clicks", none}}},
      {"first step: the user name only", "/ap/signin?f=assist&p=email", Mode::reconcile, credentials(),
       {{"blocked", false}, {"credentialStage", true}},
       {{"document.getElementById('ap_email').value", kUser}, {"window.__clicks", none}}},
      {"second step of this account", "/ap/signin?f=assist&p=password&claim=Seller@Example.com", Mode::reconcile,
       credentials(), {{"blocked", false}, {"credentialStage", true}},
       {{"document.getElementById('ap_password').value", kPassword}}},
      {"second step of another account", "/ap/signin?f=assist&p=password&claim=other@example.com", Mode::reconcile,
       credentials(), kBlocked, {{"document.getElementById('ap_password').value", ""}}},
      {"masked claim is no claim", "/ap/signin?f=assist&p=password&claim=s***r@example.com", Mode::reconcile,
       credentials(), {{"blocked", false}, {"credentialStage", true}},
       {{"document.getElementById('ap_password').value", kPassword}}},
      {"outside the sign-in paths", "/gp/signin?f=assist&p=signin", Mode::reconcile, credentials(), kBlocked,
       {{"document.getElementById('ap_email').value", ""}}},
      {"outside the paths, inspect too", "/gp/signin?f=assist&p=signin", Mode::inspect, credentials(), kBlocked, {}},
      {"the ax prefix in capitals", "/AX/claim?f=assist&p=signin", Mode::reconcile, credentials(),
       {{"blocked", false}}, {{"document.getElementById('ap_email').value", kUser}}},
      {"sign-in and a second form", "/ap/signin?f=assist&p=twoforms", Mode::reconcile, credentials(), kBlocked,
       {{"document.getElementById('ap_email').value", ""}}},
      {"registration path", "/ap/register?f=assist&p=signin", Mode::reconcile, credentials(), kBlocked,
       {{"document.getElementById('ap_email').value", ""}}},
      {"recovery path", "/ap/forgotpassword?f=assist&p=signin", Mode::reconcile, credentials(), kBlocked, {}},
      {"registration form on a sign-in path", "/ap/signin?f=assist&p=register", Mode::reconcile, credentials(),
       kBlocked, {{"document.getElementById('ap_password').value", ""}}},
      {"visible CAPTCHA", "/ap/signin?f=assist&p=captcha", Mode::reconcile, credentials(), kBlocked,
       {{"document.getElementById('ap_password').value", ""}}},
      {"visible CAPTCHA, inspect", "/ap/signin?f=assist&p=captcha", Mode::inspect, credentials(), kBlocked, {}},
      {"new password field", "/ap/cnep?f=assist&p=newpassword", Mode::reconcile, credentials(), kBlocked,
       {{"document.getElementById('ap_password').value", ""}}},
      {"two-step wording without a field is eligible", "/ap/mfa?f=assist&p=twostep", Mode::inspect, credentials(),
       {{"eligible", true}, {"blocked", true}}, {}},
      {"a page without fields or wording is not", "/ap/signin?f=assist&p=plain", Mode::inspect, credentials(),
       {{"eligible", false}}, {}},
      {"authenticator code page", "/ap/mfa?f=assist&p=totp", Mode::reconcile, credentials("totp"),
       {{"blocked", false}, {"otpKind", "totp"}}, {{"document.getElementById('auth-mfa-otpcode').value", ""}}},
      {"e-mail code page", "/ap/cvf/verify?f=assist&p=email_code", Mode::reconcile, credentials(),
       {{"blocked", false}, {"otpKind", "email"}}, {}},
      {"SMS code page", "/ap/cvf/verify?f=assist&p=sms_code", Mode::reconcile, credentials(),
       {{"blocked", true}, {"otpKind", "sms"}}, {}},
      {"authenticator and SMS named together", "/ap/mfa?f=assist&p=mixed_code", Mode::reconcile, credentials(),
       {{"blocked", true}, {"otpKind", "unknown"}}, {}},
      {"method radios: the authenticator and its continue", "/ap/mfa/choose?f=assist&p=radios", Mode::reconcile,
       credentials("totp"), {{"methodSelected", true}},
       {{"window.__clicks", Json::array({"r-app", "send", "submit:choose"})},
        {"document.getElementById('r-app').checked", true}}},
      {"two authenticator radios: nothing clicked", "/ap/mfa/choose?f=assist&p=tworadios", Mode::reconcile,
       credentials("totp"), kBlocked, {{"window.__clicks", none}}},
      {"method choice only for an authenticator account", "/ap/mfa/choose?f=assist&p=radios", Mode::reconcile,
       credentials("none"), kBlocked, {{"window.__clicks", none}}},
      {"no method choice on a local-only browser", "/ap/mfa/choose?f=assist&p=radios", Mode::reconcile,
       AssistOptions{.username = kUser, .password = kPassword, .otp_type = "totp", .credentials_only = true},
       kBlocked, {{"window.__clicks", none}}},
      {"direct authenticator button, not its set-up", "/ap/mfa?f=assist&p=direct", Mode::reconcile,
       credentials("totp"), {{"methodSelected", true}}, {{"window.__clicks", Json::array({"use-app"})}}},
      {"two direct buttons: nothing clicked", "/ap/mfa?f=assist&p=twodirect", Mode::reconcile, credentials("totp"),
       kBlocked, {{"window.__clicks", none}}},
      {"try another way, same origin", "/ap/mfa?f=assist&p=another", Mode::reconcile, credentials("totp"),
       {{"methodSelected", true}}, {{"window.__clicks", Json::array({"another"})}}},
      {"try another way to a foreign origin", "/ap/mfa?f=assist&p=another&href=https%3A%2F%2Fwww.example.com%2Fx",
       Mode::reconcile, credentials("totp"), kBlocked, {{"window.__clicks", none}}},
      {"passkey offer turned into a password sign-in", "/ap/signin?f=assist&p=passkey", Mode::reconcile,
       credentials(), {{"methodSelected", true}}, {{"window.__clicks", Json::array({"use-password"})}}},
      {"passkey offer kept without a password", "/ap/signin?f=assist&p=passkey", Mode::reconcile,
       AssistOptions{.username = kUser, .password = "", .otp_type = "none"}, kBlocked, {{"window.__clicks", none}}},
      {"passkey offer kept on a local-only browser", "/ap/signin?f=assist&p=passkey", Mode::reconcile,
       AssistOptions{.username = kUser, .password = kPassword, .otp_type = "none", .credentials_only = true},
       kBlocked, {{"window.__clicks", none}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ws = open(kSite + c.url);
    const auto answer = run(ws, c.mode, c.options);
    if (c.answer == kBlocked) {
      EXPECT_EQ(answer, kBlocked);
    }
    EXPECT_TRUE(has(answer, c.answer));
    for (const auto& [expression, value] : c.page) EXPECT_EQ(page(ws, expression), value) << expression;
    // The options never reach the page's own world.
    EXPECT_EQ(page(ws, "typeof window.__vorlixAssistOwnedFields"), Json("undefined"));
  }
}

TEST_F(AssistPages, OutsideTheOriginListNothingIsTouched) {
  for (const std::string url : {"https://sellercentral.amazon.com.evil.test/ap/signin?f=assist&p=signin",
                                "https://www.example.com/ap/signin?f=assist&p=signin"}) {
    const auto ws = open(url);
    for (auto mode : {Mode::inspect, Mode::reconcile}) EXPECT_EQ(run(ws, mode, credentials()), kBlocked) << url;
    EXPECT_EQ(value_of(ws, "#ap_email"), Json("")) << url;
  }
}

TEST_F(AssistPages, ThePersonsOwnInputWins) {
  // The person typed another name while a password field is there: nothing is written.
  auto ws = open(kSite + "/ap/signin?f=assist&p=signin");
  run(ws, Mode::inspect, credentials());  // listeners in place
  type(ws, "#ap_email", "someone@else.com");
  EXPECT_EQ(run(ws, Mode::reconcile, credentials()), kBlocked);
  EXPECT_EQ(value_of(ws, "#ap_email"), Json("someone@else.com"));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));

  // On the first step the typed name stays, but the page still counts as handled.
  ws = open(kSite + "/ap/signin?f=assist&p=email");
  run(ws, Mode::inspect, credentials());
  type(ws, "#ap_email", "typed");
  EXPECT_TRUE(has(run(ws, Mode::reconcile, credentials()), {{"credentialStage", true}}));
  EXPECT_EQ(value_of(ws, "#ap_email"), Json("typed"));

  // A field the script wrote is its own until the person edits it.
  ws = open(kSite + "/ap/signin?f=assist&p=password");
  run(ws, Mode::reconcile, credentials());
  auto changed = credentials();
  changed.password = "Changed-Pass-2";
  run(ws, Mode::reconcile, changed);
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("Changed-Pass-2"));
  page(ws, "document.getElementById('ap_password').select()");
  type(ws, "#ap_password", "mine");
  run(ws, Mode::reconcile, credentials());
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("mine"));

  // A field the page filled itself is not the script's.
  ws = open(kSite + "/ap/signin?f=assist&p=password");
  page(ws, "document.getElementById('ap_password').value = 'page-own'");
  run(ws, Mode::reconcile, credentials());
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("page-own"));
}

TEST_F(AssistPages, FieldProtectionOfTheAccountGuardIsApplied) {
  const auto ws = open(kSite + "/ap/signin?f=assist&p=signin");
  page(ws, "window.__vorlixLoginFieldProtection = true");
  run(ws, Mode::reconcile, credentials());
  for (const char* id : {"ap_email", "ap_password"}) {
    const std::string el = std::string("document.getElementById('") + id + "')";
    EXPECT_EQ(page(ws, el + ".readOnly"), Json(true)) << id;
    EXPECT_EQ(page(ws, el + ".getAttribute('data-vorlix-field-protected')"), Json("1")) << id;
    EXPECT_EQ(page(ws, el + ".getAttribute('data-vorlix-credential-filled')"), Json("1")) << id;
  }
  // A protected field stays the script's to write.
  auto changed = credentials();
  changed.password = "Changed-Pass-3";
  run(ws, Mode::reconcile, changed);
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("Changed-Pass-3"));
}

AssistOptions code(std::string kind, std::string value, std::optional<std::string> document,
                   std::string otp_type = "totp") {
  return {.username = kUser, .otp_type = std::move(otp_type), .otp_kind = std::move(kind), .value = std::move(value),
          .expected_document_id = std::move(document)};
}

TEST_F(AssistPages, CodesGoOnlyIntoTheInspectedDocumentAndTheirOwnKind) {
  struct CodeCase {
    std::string name, url;
    AssistOptions options;  // expected_document_id filled from the inspection unless set to ""
    bool filled;
    std::string field_values;  // the code fields' values joined
  };
  const std::vector<CodeCase> cases = {
      {"six boxes one digit each", "p=boxes", code("totp", "123456", {}), true, "123456"},
      {"five boxes", "p=boxes&n=5", code("totp", "123456", {}), false, ""},
      {"seven boxes", "p=boxes&n=7", code("totp", "123456", {}), false, ""},
      {"one field", "p=totp", code("totp", "654321", {}), true, "654321"},
      {"a letter in the code", "p=totp", code("totp", "12a456", {}), false, ""},
      {"five digits", "p=totp", code("totp", "12345", {}), false, ""},
      {"seven digits", "p=totp", code("totp", "1234567", {}), false, ""},
      {"e-mail code for an authenticator account", "p=email_code", code("email", "111222", {}), false, ""},
      {"e-mail code", "p=email_code", code("email", "111222", {}, "none"), true, "111222"},
      {"kind the page does not ask for", "p=totp", code("email", "111222", {}, "none"), false, ""},
      {"authenticator and SMS named together", "p=mixed_code", code("totp", "123456", {}), false, ""},
      {"an SMS page", "p=sms_code", code("totp", "123456", {}, "none"), false, ""},
      {"another document's id", "p=totp", code("totp", "123456", "not-this-document"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ws = open(kSite + "/ap/mfa?f=assist&" + c.url);
    auto options = c.options;
    const auto seen = run(ws, Mode::inspect, credentials());
    ASSERT_TRUE(seen.contains("documentId")) << seen.dump();
    if (!options.expected_document_id) options.expected_document_id = seen["documentId"].get<std::string>();
    const auto answer = run(ws, Mode::fill, options);
    EXPECT_EQ(answer.value("filled", false), c.filled) << answer.dump();
    EXPECT_EQ(page(ws, "Array.from(document.querySelectorAll('form input:not([type=submit])'))"
                       ".map((el) => el.value).join('')"),
              Json(c.field_values));
  }
}

TEST_F(AssistPages, ACodeIsNotWrittenAfterTheDocumentChanged) {
  const std::string url = kSite + "/ap/mfa?f=assist&p=totp";
  const auto ws = open(url);
  const auto seen = run(ws, Mode::inspect, credentials());
  ASSERT_TRUE(seen["documentId"].is_string());
  EXPECT_EQ(run(ws, Mode::inspect, credentials())["documentId"], seen["documentId"]) << "stable within a document";
  reload(ws, url);
  const auto answer = run(ws, Mode::fill, code("totp", "123456", seen["documentId"].get<std::string>()));
  EXPECT_FALSE(answer.value("filled", false));
  EXPECT_EQ(value_of(ws, "#auth-mfa-otpcode"), Json(""));
  EXPECT_NE(run(ws, Mode::inspect, credentials())["documentId"], seen["documentId"]);

  // A code box the person already typed into is left alone.
  const auto again = run(ws, Mode::inspect, credentials());
  type(ws, "#auth-mfa-otpcode", "9");
  page(ws, "document.getElementById('auth-mfa-otpcode').value = ''");
  EXPECT_FALSE(run(ws, Mode::fill, code("totp", "123456", again["documentId"].get<std::string>())).value("filled", false));
  EXPECT_EQ(value_of(ws, "#auth-mfa-otpcode"), Json(""));
}

}  // namespace
}  // namespace vorlix::signin_page
