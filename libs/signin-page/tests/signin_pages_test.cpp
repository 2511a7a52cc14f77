// The sign-in probe and the guarded fill against fixture pages in a real chromium.
// Every host name resolves to a loopback HTTPS server, so the pages load at the
// marketplace's own origins (https://sellercentral.amazon.com/ap/signin?f=...) and at
// look-alike origins outside the list. One browser serves the whole suite; every case
// opens its own tab.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "one_connection.h"
#include "page_suite.h"
#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/signin_page/signin_probe.h"
#include "test_paths.h"

namespace vorlix::signin_page {
namespace {

using cdp::cdp_eval;
using cdp::CdpSession;
using cdp::send_recv;
using json::Json;
using namespace std::chrono_literals;
using testing::on;

constexpr std::string_view kHandlePrefix = "[data-vorlix-login-handle=\"";

class SigninPages : public testing::PageSuite<SigninPages> {
 public:
  static constexpr const char* kPages = VORLIX_SIGNIN_PAGES;

 protected:
  Json probe(const std::string& ws, Json selectors = nullptr, std::optional<std::string> expected = std::nullopt) {
    auto result = on<Json>(ws, [&](CdpSession& s) { return cdp_amazon_probe(s, selectors, expected); });
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : Json();
  }

  struct Fill {
    std::string selector, value;
    std::optional<std::string> otp_kind, document_key, expected_username;
    std::optional<Json> selectors;
  };
  Status fill(const std::string& ws, Fill f) {
    return on<void>(ws, [&](CdpSession& s) {
      return cdp_fill_amazon_checked(s, f.selector, f.value, f.otp_kind, f.document_key, f.expected_username,
                                     f.selectors);
    });
  }
  static bool refused(const Status& status) { return !status && status.error().message == kFillRefused; }

  // Text of the attribute `name` of the element behind `selector`, or null.
  Json attribute(const std::string& ws, const std::string& selector, const std::string& name) {
    return page(ws, "(() => { const el = document.querySelector(" + Json(selector).dump() +
                        "); return el && el.getAttribute(" + Json(name).dump() + "); })()");
  }
  Json value_of(const std::string& ws, const std::string& selector) {
    return page(ws, "document.querySelector(" + Json(selector).dump() + ").value");
  }
  Json id_of(const std::string& ws, const std::string& selector) {
    return page(ws, "document.querySelector(" + Json(selector).dump() + ").id");
  }
  bool page_saw(const std::string& ws, const std::string& text) {
    return page(ws, "window.__seen.some((s) => s.includes(" + Json(text).dump() + "))") == Json(true);
  }

};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (object.is_object()) {
    for (const auto& item : object.items()) keys.push_back(item.key());
  }
  return keys;
}

bool is_handle(const Json& value) {
  if (!value.is_string()) return false;
  const auto text = value.get<std::string>();
  return text.starts_with(kHandlePrefix) && text.ends_with("\"]") && text.size() == kHandlePrefix.size() + 36 + 2;
}

Json empty_probe() {
  return Json::parse(
      R"({"allowed":false,"username":null,"password":null,"otp":null,"otpKind":"unknown","challenge":"","documentKey":""})");
}

const std::string kSignIn = "https://sellercentral.amazon.com/ap/signin?f=signin";
const std::vector<std::string> kProbeKeys = {"allowed",   "username",    "password", "otp",
                                             "otpKind",   "challenge",   "documentKey", "stage"};

// ---- Origins ---------------------------------------------------------------------

TEST_F(SigninPages, ProbeOutsideTheOriginListAnswersEmptyAndLeavesThePageAlone) {
  for (const std::string url : {"https://sellercentral.amazon.com.evil.test/ap/signin?f=signin",
                                "https://www.example.com/ap/signin?f=signin",
                                "https://signin.amazon.com/ap/signin?f=signin"}) {
    const auto ws = open(url);
    EXPECT_EQ(probe(ws), empty_probe()) << url;
    EXPECT_EQ(page(ws, "document.querySelector('[data-vorlix-login-handle],[data-vorlix-login-field],"
                       "[data-vorlix-login-submit]') === null"),
              Json(true))
        << url;
  }
}

TEST_F(SigninPages, NothingIsTypedOnAnOriginOutsideTheList) {
  const auto ws = open("https://sellercentral.amazon.com.evil.test/ap/signin?f=signin&hooks=1");
  // The look-alike page even dresses its field up as one the probe marked.
  page(ws, "document.getElementById('ap_password').setAttribute('data-vorlix-login-field', 'password');"
           "document.getElementById('ap_password').setAttribute('data-vorlix-login-handle',"
           " '0b7f3c1e-2f4a-4c6e-9d1a-5e8f7a6b4c3d')");
  EXPECT_TRUE(refused(fill(ws, {.selector = "[data-vorlix-login-handle=\"0b7f3c1e-2f4a-4c6e-9d1a-5e8f7a6b4c3d\"]",
                                .value = "outside-secret-1"})));
  EXPECT_TRUE(refused(fill(ws, {.selector = "#ap_password", .value = "outside-secret-1"})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));
  EXPECT_FALSE(page_saw(ws, "outside-secret-1"));
  EXPECT_EQ(page(ws, "window.__events.length === 0"), Json(true));
}

TEST_F(SigninPages, TheInPageFunctionChecksTheOriginItself) {
  // Evaluated directly in the page, without the DevTools-side check in front of it.
  const auto ws = open("https://sellercentral.amazon.com.evil.test/ap/signin?f=signin");
  EXPECT_EQ(page(ws, amazon_dom_expression(Json::object())), empty_probe());
  Json options = Json::object();
  options["mode"] = "fill";
  options["selector"] = "#ap_password";
  options["value"] = "outside-secret-2";
  EXPECT_EQ(page(ws, amazon_dom_expression(options)), Json(false));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));
}

// ---- What page scripts can see ------------------------------------------------------

TEST_F(SigninPages, ARefusedFillKeepsTheCodeAwayFromPageScripts) {
  const auto ws = open("https://sellercentral.amazon.com/ap/cvf/verify?f=boxes&n=5&hooks=1");
  const auto result = probe(ws);
  ASSERT_TRUE(is_handle(result["otp"])) << result.dump();
  EXPECT_EQ(result["otpKind"], Json("totp"));

  // Five boxes cannot take six digits: refused, and the page's hooks saw nothing.
  EXPECT_TRUE(refused(fill(ws, {.selector = result["otp"].get<std::string>(), .value = "481516",
                                .otp_kind = "totp", .document_key = result["documentKey"].get<std::string>()})));
  EXPECT_FALSE(page_saw(ws, "481516"));
  EXPECT_EQ(value_of(ws, "#otp-1"), Json(""));

  // The same fill evaluated in the main world passes the code through the page's hooks:
  // the reason the fill runs in an isolated world.
  Json options = Json::object();
  options["mode"] = "fill";
  options["selector"] = result["otp"];
  options["value"] = "481516";
  options["otpKind"] = "totp";
  EXPECT_EQ(page(ws, amazon_dom_expression(options)), Json(false));
  EXPECT_TRUE(page_saw(ws, "481516"));
}

TEST_F(SigninPages, AFillNeverRunsThroughPageScriptsHooks) {
  const auto ws = open(kSignIn + "&hooks=1");
  const auto result = probe(ws);
  ASSERT_TRUE(is_handle(result["password"])) << result.dump();
  ASSERT_TRUE(fill(ws, {.selector = result["password"].get<std::string>(), .value = "Hooked-Pass-7",
                        .document_key = result["documentKey"].get<std::string>()}));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("Hooked-Pass-7"));
  EXPECT_FALSE(page_saw(ws, "Hooked-Pass-7"));
  // Page scripts that watch the field still hear of the change.
  EXPECT_EQ(page(ws, "window.__events.join(',')"), Json("input:ap_password,change:ap_password"));
}

// ---- Probe answers ----------------------------------------------------------------

TEST_F(SigninPages, ASingleFormGivesHandlesOfItsEmptyFieldsAndMarksTheRealSubmit) {
  const auto ws = open(kSignIn);
  const auto result = probe(ws);
  EXPECT_EQ(keys_of(result), kProbeKeys);
  EXPECT_EQ(result["allowed"], Json(true));
  ASSERT_TRUE(is_handle(result["username"])) << result.dump();
  ASSERT_TRUE(is_handle(result["password"])) << result.dump();
  EXPECT_EQ(result["otp"], Json(nullptr));
  EXPECT_EQ(result["otpKind"], Json("unknown"));
  EXPECT_EQ(result["challenge"], Json(""));
  EXPECT_EQ(result["stage"], Json("signin"));
  EXPECT_EQ(id_of(ws, result["username"]), Json("ap_email"));
  EXPECT_EQ(id_of(ws, result["password"]), Json("ap_password"));
  EXPECT_EQ(attribute(ws, "#ap_email", "data-vorlix-login-field"), Json("username"));
  EXPECT_EQ(attribute(ws, "#ap_password", "data-vorlix-login-field"), Json("password"));
  EXPECT_EQ(attribute(ws, "#signInSubmit", "data-vorlix-login-submit"), Json("signin"));
  EXPECT_EQ(attribute(ws, "#auth-signin-button", "data-vorlix-login-submit"), Json(nullptr));
  EXPECT_TRUE(result["documentKey"].get<std::string>().starts_with("https://sellercentral.amazon.com|/ap/signin|"));
}

TEST_F(SigninPages, ProbeAnswersNeverCarryFieldValues) {
  const auto ws = open(kSignIn + "&prefill=1");
  const auto result = probe(ws, nullptr, "owner@example.com");
  const auto text = result.dump();
  EXPECT_EQ(result["username"], Json(nullptr)) << text;
  EXPECT_EQ(result["password"], Json(nullptr)) << text;
  EXPECT_EQ(result["stage"], Json("signin"));
  EXPECT_EQ(result["challenge"], Json(""));
  EXPECT_EQ(text.find("owner@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2-prefilled"), std::string::npos) << text;
  // The fields are still recognised and marked, only no handle is offered for them.
  EXPECT_EQ(attribute(ws, "#ap_password", "data-vorlix-login-field"), Json("password"));
}

TEST_F(SigninPages, ProbingTwiceGivesTheSameKeyAndHandles) {
  const auto ws = open(kSignIn);
  const auto first = probe(ws);
  const auto second = probe(ws);
  EXPECT_EQ(first, second);
  EXPECT_EQ(attribute(ws, "#signInSubmit", "data-vorlix-login-submit"), Json("signin"));
}

// ---- Fills only on the probed page ---------------------------------------------------

TEST_F(SigninPages, AFillWritesOnlyWhileThePageIsTheProbedOne) {
  const auto ws = open(kSignIn);
  const auto before = probe(ws);
  ASSERT_TRUE(is_handle(before["password"])) << before.dump();
  page(ws, "window.rerender()");

  // The old handle is gone with the old element; the old key no longer holds either.
  EXPECT_TRUE(refused(fill(ws, {.selector = before["password"].get<std::string>(), .value = "pw-stale-1",
                                .document_key = before["documentKey"].get<std::string>()})));
  const auto after = probe(ws);
  ASSERT_TRUE(is_handle(after["password"])) << after.dump();
  EXPECT_NE(after["documentKey"], before["documentKey"]);
  EXPECT_NE(after["password"], before["password"]);
  EXPECT_TRUE(refused(fill(ws, {.selector = after["password"].get<std::string>(), .value = "pw-stale-1",
                                .document_key = before["documentKey"].get<std::string>()})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));

  ASSERT_TRUE(fill(ws, {.selector = after["password"].get<std::string>(), .value = "pw-fresh-1",
                        .document_key = after["documentKey"].get<std::string>()}));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("pw-fresh-1"));
  EXPECT_EQ(attribute(ws, "#ap_password", "data-vorlix-credential-filled"), Json("1"));
  EXPECT_EQ(attribute(ws, "#ap_password", "data-vorlix-field-protected"), Json(nullptr));
  EXPECT_EQ(page(ws, "document.getElementById('ap_password').readOnly"), Json(false));
}

TEST_F(SigninPages, AFillAfterANavigationIsRefused) {
  const auto ws = open(kSignIn);
  const auto before = probe(ws);
  ASSERT_TRUE(is_handle(before["password"])) << before.dump();
  reload(ws, kSignIn + "&again=1");
  EXPECT_TRUE(refused(fill(ws, {.selector = before["password"].get<std::string>(), .value = "pw-nav-1",
                                .document_key = before["documentKey"].get<std::string>()})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));
}

TEST_F(SigninPages, AFieldHoldingAnotherValueRefusesTheFillAndOneHoldingTheSameAcceptsIt) {
  const auto ws = open(kSignIn);
  page(ws, "document.getElementById('ap_password').value = 'typed-by-hand'");
  const auto result = probe(ws);
  EXPECT_EQ(result["password"], Json(nullptr));
  const auto handle = attribute(ws, "#ap_password", "data-vorlix-login-handle").get<std::string>();
  const std::string selector = std::string(kHandlePrefix) + handle + "\"]";

  EXPECT_TRUE(refused(fill(ws, {.selector = selector, .value = "pw-other-1",
                                .document_key = result["documentKey"].get<std::string>()})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("typed-by-hand"));
  EXPECT_TRUE(fill(ws, {.selector = selector, .value = "typed-by-hand",
                        .document_key = result["documentKey"].get<std::string>()}));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json("typed-by-hand"));
}

TEST_F(SigninPages, AFillNeedsAFieldTheFunctionRecognised) {
  const auto ws = open(kSignIn);
  const auto result = probe(ws);
  // The submit button is on the page but is no field.
  EXPECT_TRUE(refused(fill(ws, {.selector = "#signInSubmit", .value = "x"})));
  EXPECT_TRUE(refused(fill(ws, {.selector = "::not-a-selector", .value = "x"})));
  EXPECT_TRUE(refused(fill(ws, {.selector = result["password"].get<std::string>(), .value = ""})));
}

TEST_F(SigninPages, FieldProtectionMakesFilledCredentialsReadOnly) {
  const auto ws = open(kSignIn);
  // The account guard sets this flag in the page's main world.
  page(ws, "window.__vorlixLoginFieldProtection = true");
  const auto result = probe(ws);
  ASSERT_TRUE(fill(ws, {.selector = result["username"].get<std::string>(), .value = "seller@example.com",
                        .document_key = result["documentKey"].get<std::string>()}));
  EXPECT_EQ(value_of(ws, "#ap_email"), Json("seller@example.com"));
  EXPECT_EQ(attribute(ws, "#ap_email", "data-vorlix-credential-filled"), Json("1"));
  EXPECT_EQ(attribute(ws, "#ap_email", "data-vorlix-field-protected"), Json("1"));
  EXPECT_EQ(page(ws, "document.getElementById('ap_email').readOnly"), Json(true));

  // A protected field stays one the function recognises: the same value is accepted again.
  const auto again = probe(ws);
  EXPECT_EQ(again["username"], Json(nullptr));
  EXPECT_EQ(id_of(ws, "[data-vorlix-login-field=\"username\"]"), Json("ap_email"));
  EXPECT_TRUE(fill(ws, {.selector = result["username"].get<std::string>(), .value = "seller@example.com"}));
}

TEST_F(SigninPages, TheNameStepMarksTheContinueControlNotItsWrapper) {
  const auto ws = open("https://www.amazon.co.uk/ap/signin?f=email");
  const auto result = probe(ws);
  EXPECT_EQ(result["stage"], Json("continue"));
  EXPECT_EQ(result["password"], Json(nullptr));
  ASSERT_TRUE(is_handle(result["username"])) << result.dump();
  EXPECT_EQ(attribute(ws, "#continue-input", "data-vorlix-login-submit"), Json("continue"));
  EXPECT_EQ(attribute(ws, "#continue", "data-vorlix-login-submit"), Json(nullptr));
  ASSERT_TRUE(fill(ws, {.selector = result["username"].get<std::string>(), .value = "seller@example.co.uk",
                        .document_key = result["documentKey"].get<std::string>(),
                        .expected_username = "seller@example.co.uk"}));
  EXPECT_EQ(value_of(ws, "#ap_email"), Json("seller@example.co.uk"));
  EXPECT_EQ(attribute(ws, "#ap_email", "data-vorlix-credential-filled"), Json("1"));
}

// ---- Forms ---------------------------------------------------------------------

TEST_F(SigninPages, ASignInFormBesideARegistrationFormIsTheActiveOne) {
  const auto ws = open("https://www.amazon.de/ap/signin?f=forms&with=register");
  const auto result = probe(ws);
  EXPECT_EQ(result["challenge"], Json(""));
  EXPECT_EQ(result["stage"], Json("signin"));
  EXPECT_EQ(id_of(ws, result["username"]), Json("ap_email"));
  EXPECT_EQ(id_of(ws, result["password"]), Json("ap_password"));
  EXPECT_EQ(attribute(ws, "#ap_email_register", "data-vorlix-login-field"), Json(nullptr));
  EXPECT_EQ(attribute(ws, "#ap_password_register", "data-vorlix-login-field"), Json(nullptr));
  EXPECT_EQ(attribute(ws, "#signInSubmit", "data-vorlix-login-submit"), Json("signin"));
  EXPECT_EQ(attribute(ws, "#register-button", "data-vorlix-login-submit"), Json(nullptr));
}

TEST_F(SigninPages, TwoSignInFormsNeedAPerson) {
  const auto ws = open("https://www.amazon.de/ap/signin?f=forms&with=two");
  const auto result = probe(ws);
  EXPECT_EQ(result["challenge"], Json("manual"));
  EXPECT_EQ(attribute(ws, "body", "data-vorlix-login-challenge"), Json("manual"));
  EXPECT_EQ(page(ws, "document.querySelector('[data-vorlix-login-submit]') === null"), Json(true));
  EXPECT_TRUE(refused(fill(ws, {.selector = result["password"].get<std::string>(), .value = "pw-two-1"})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));
}

TEST_F(SigninPages, ARecoveryFormNeedsAPerson) {
  const auto ws = open("https://www.amazon.fr/ap/signin?f=forms&with=recovery");
  const auto result = probe(ws);
  EXPECT_EQ(result["challenge"], Json("manual"));
  EXPECT_EQ(result["stage"], Json("continue"));
  EXPECT_TRUE(refused(fill(ws, {.selector = result["username"].get<std::string>(), .value = "s@example.fr"})));
  EXPECT_EQ(value_of(ws, "#fpp_email"), Json(""));
}

TEST_F(SigninPages, ARecoveryPathNeedsAPerson) {
  const auto ws = open("https://www.amazon.com/ap/forgotpassword?f=signin");
  EXPECT_EQ(probe(ws)["challenge"], Json("manual"));
}

TEST_F(SigninPages, FieldsWithoutKnownNamesAreFoundByTheirLabels) {
  const auto ws = open("https://www.amazon.de/ap/signin?f=forms&with=labelled");
  const auto result = probe(ws);
  EXPECT_EQ(result["challenge"], Json(""));
  EXPECT_EQ(id_of(ws, result["username"]), Json("who"));
  EXPECT_EQ(id_of(ws, result["password"]), Json("secret"));
  EXPECT_EQ(attribute(ws, "#go", "data-vorlix-login-submit"), Json("signin"));
}

TEST_F(SigninPages, CallerSelectorsAreTriedAfterTheBuiltInOnes) {
  const auto ws = open("https://www.amazon.com/ap/signin?f=forms&with=custom");
  EXPECT_EQ(probe(ws)["username"], Json(nullptr));
  const auto selectors = Json::parse(R"({"login.emailInput":["::bad(", "#login-id"]})");
  const auto result = probe(ws, selectors);
  ASSERT_TRUE(is_handle(result["username"])) << result.dump();
  EXPECT_EQ(id_of(ws, result["username"]), Json("login-id"));
  EXPECT_EQ(result["stage"], Json("continue"));
  EXPECT_TRUE(fill(ws, {.selector = result["username"].get<std::string>(), .value = "seller-7",
                        .document_key = result["documentKey"].get<std::string>(), .selectors = selectors}));
  EXPECT_EQ(value_of(ws, "#login-id"), Json("seller-7"));
}

// ---- Obstacles -------------------------------------------------------------------

TEST_F(SigninPages, ACaptchaBlocksTheFill) {
  const auto ws = open("https://www.amazon.com/ap/signin?f=captcha");
  const auto result = probe(ws);
  EXPECT_EQ(result["challenge"], Json("captcha"));
  EXPECT_EQ(attribute(ws, "body", "data-vorlix-login-challenge"), Json("captcha"));
  EXPECT_EQ(attribute(ws, "#signInSubmit", "data-vorlix-login-submit"), Json(nullptr));
  EXPECT_TRUE(refused(fill(ws, {.selector = result["password"].get<std::string>(), .value = "pw-captcha-1"})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));
}

TEST_F(SigninPages, ASixBoxCodeIsFilledDigitByDigit) {
  const auto ws = open("https://sellercentral.amazon.com/ap/cvf/verify?f=boxes");
  const auto result = probe(ws);
  EXPECT_EQ(result["stage"], Json("otp"));
  EXPECT_EQ(result["otpKind"], Json("totp"));
  EXPECT_EQ(result["challenge"], Json(""));
  EXPECT_EQ(id_of(ws, result["otp"]), Json("otp-1"));
  EXPECT_EQ(page(ws, "[...document.querySelectorAll('#boxes input')].every((el) =>"
                     " el.getAttribute('data-vorlix-login-field') === 'otp' &&"
                     " el.getAttribute('data-vorlix-otp-kind') === 'totp')"),
            Json(true));

  const auto otp = result["otp"].get<std::string>();
  const auto key = result["documentKey"].get<std::string>();
  EXPECT_TRUE(refused(fill(ws, {.selector = otp, .value = "12345a", .otp_kind = "totp", .document_key = key})));
  EXPECT_TRUE(refused(fill(ws, {.selector = otp, .value = "1234567", .otp_kind = "totp", .document_key = key})));
  EXPECT_TRUE(refused(fill(ws, {.selector = otp, .value = "123456", .otp_kind = "email", .document_key = key})));
  ASSERT_TRUE(fill(ws, {.selector = otp, .value = "123456", .otp_kind = "totp", .document_key = key}));
  EXPECT_EQ(page(ws, "[...document.querySelectorAll('#boxes input')].map((el) => el.value).join('')"),
            Json("123456"));
  EXPECT_EQ(page(ws, "window.__events.join(',')"), Json("input:otp-1,input:otp-2,input:otp-3,input:otp-4,"
                                                        "input:otp-5,input:otp-6"));
}

TEST_F(SigninPages, FiveCodeBoxesRefuseTheFill) {
  const auto ws = open("https://sellercentral.amazon.com/ap/cvf/verify?f=boxes&n=5");
  const auto result = probe(ws);
  ASSERT_TRUE(is_handle(result["otp"])) << result.dump();
  EXPECT_TRUE(refused(fill(ws, {.selector = result["otp"].get<std::string>(), .value = "123456"})));
  EXPECT_EQ(page(ws, "[...document.querySelectorAll('#boxes input')].every((el) => el.value === '')"), Json(true));
}

struct CodeCase {
  std::string_view name;
  std::string_view query;  // members after f=code
  std::string_view kind;
  std::string_view challenge;
};

const CodeCase kCodeCases[] = {
    {"English authenticator app", "t=Enter+the+OTP+from+the+Authenticator+App", "totp", ""},
    {"German authenticator app", "lang=de&t=Geben+Sie+den+Code+aus+Ihrer+Authentifizierungs-App+ein", "totp", ""},
    {"French authenticator app", "lang=fr&t=Saisissez+le+code+de+l%27application+d%27authentification", "totp", ""},
    {"Italian authenticator app", "lang=it&t=Inserisci+il+codice+dell%27app+di+autenticazione", "totp", ""},
    {"Spanish authenticator app", "lang=es&t=Introduce+el+c%C3%B3digo+de+la+aplicaci%C3%B3n+de+autenticaci%C3%B3n",
     "totp", ""},
    {"Japanese authenticator app",
     "lang=ja&t=%E8%AA%8D%E8%A8%BC%E3%82%A2%E3%83%97%E3%83%AA%E3%81%AE%E3%82%B3%E3%83%BC%E3%83%89", "totp", ""},
    {"Chinese authenticator", "lang=zh&t=%E8%AF%B7%E8%BE%93%E5%85%A5%E8%BA%AB%E4%BB%BD%E9%AA%8C%E8%AF%81%E5%99%A8",
     "totp", ""},
    {"English e-mail", "t=We+sent+a+code+to+your+email+address", "email", ""},
    {"Japanese e-mail",
     "lang=ja&t=%E3%83%A1%E3%83%BC%E3%83%AB%E3%81%AB%E9%80%81%E4%BF%A1%E3%81%97%E3%81%9F%E3%82%B3%E3%83%BC%E3%83%89",
     "email", ""},
    {"Chinese e-mail",
     "lang=zh&t=%E8%AF%B7%E8%BE%93%E5%85%A5%E5%8F%91%E9%80%81%E5%88%B0%E6%82%A8%E9%82%AE%E7%AE%B1%E7%9A%84%E9%AA%8C"
     "%E8%AF%81%E7%A0%81",
     "email", ""},
    {"English text message", "t=We+sent+a+code+to+your+mobile+number+ending+in+34", "sms", "manual"},
    {"German SMS", "lang=de&t=Wir+haben+Ihnen+einen+Code+per+SMS+gesendet", "sms", "manual"},
    {"Chinese text message", "lang=zh&t=%E6%88%91%E4%BB%AC%E5%B7%B2%E9%80%9A%E8%BF%87%E7%9F%AD%E4%BF%A1%E5%8F%91"
     "%E9%80%81%E9%AA%8C%E8%AF%81%E7%A0%81",
     "sms", "manual"},
    {"authenticator and text message at once", "t=Use+your+authenticator+app+or+get+a+text+message", "unknown",
     "manual"},
    {"hidden channel EMAIL", "t=Enter+the+code&ch=EMAIL", "email", ""},
    {"hidden channel TOTP", "t=Enter+the+code&ch=TOTP", "totp", ""},
    {"selected radio SMS", "t=Enter+the+code&radio=SMS", "sms", "manual"},
    {"no evidence of a channel", "t=Enter+the+code", "unknown", "manual"},
};

TEST_F(SigninPages, CodeKindsInSeveralLanguages) {
  for (const auto& c : kCodeCases) {
    SCOPED_TRACE(std::string(c.name));
    const auto ws = open("https://www.amazon.co.jp/ap/signin?f=code&" + std::string(c.query));
    const auto result = probe(ws);
    EXPECT_EQ(result["otpKind"], Json(c.kind));
    EXPECT_EQ(result["challenge"], Json(c.challenge));
    EXPECT_EQ(result["stage"], Json("otp"));
    ASSERT_TRUE(is_handle(result["otp"])) << result.dump();
    EXPECT_EQ(attribute(ws, "#auth-mfa-otpcode", "data-vorlix-otp-kind"), Json(c.kind));
    const auto filled = fill(ws, {.selector = result["otp"].get<std::string>(), .value = "246810",
                                  .otp_kind = std::string(c.kind),
                                  .document_key = result["documentKey"].get<std::string>()});
    if (c.challenge.empty()) {
      EXPECT_TRUE(filled) << filled.error().message;
      EXPECT_EQ(value_of(ws, "#auth-mfa-otpcode"), Json("246810"));
    } else {
      EXPECT_TRUE(refused(filled));
      EXPECT_EQ(value_of(ws, "#auth-mfa-otpcode"), Json(""));
    }
  }
}

// ---- Claimed identity --------------------------------------------------------------

TEST_F(SigninPages, AMaskedIdentityClaimsNothing) {
  for (const std::string claim : {"s%2A%2A%2A%2A%40example.com", "s%E2%80%A2%E2%80%A2%E2%80%A2%40example.com",
                                  "s%EF%BC%8A%EF%BC%8A%40example.com"}) {
    const auto ws = open(kSignIn + "&step=password&claim=" + claim);
    const auto result = probe(ws, nullptr, "someone-else@example.com");
    EXPECT_EQ(result["challenge"], Json("")) << claim;
    EXPECT_TRUE(result["documentKey"].get<std::string>().ends_with("|unknown|")) << result["documentKey"];
  }
}

TEST_F(SigninPages, AnotherClaimedIdentityNeedsAPerson) {
  const auto ws = open(kSignIn + "&step=password&claim=other%40example.com");
  const auto result = probe(ws, nullptr, "seller@example.com");
  EXPECT_EQ(result["challenge"], Json("manual"));
  EXPECT_EQ(result["documentKey"].get<std::string>().find("other@example.com"), std::string::npos);
  EXPECT_TRUE(refused(fill(ws, {.selector = result["password"].get<std::string>(), .value = "pw-claim-1",
                                .expected_username = "seller@example.com"})));
  EXPECT_EQ(value_of(ws, "#ap_password"), Json(""));
  // Without an expected name there is nothing to compare.
  EXPECT_EQ(probe(ws)["challenge"], Json(""));
}

TEST_F(SigninPages, ClaimedIdentityComparesWithoutCaseOrSurroundingBlanks) {
  const auto ws = open(kSignIn + "&step=password&claim=++Seller%40Example.COM+");
  const auto result = probe(ws, nullptr, " seller@example.com ");
  EXPECT_EQ(result["challenge"], Json(""));
  EXPECT_TRUE(fill(ws, {.selector = result["password"].get<std::string>(), .value = "pw-claim-2",
                        .document_key = result["documentKey"].get<std::string>(),
                        .expected_username = " seller@example.com "}));
}

// ---- Pages without fields ------------------------------------------------------------

TEST_F(SigninPages, APasskeyPromptNeedsAPerson) {
  const auto ws = open("https://na.account.amazon.com/ap/signin?f=passkey&with=passkey");
  const auto result = probe(ws);
  EXPECT_EQ(result["challenge"], Json("manual"));
  EXPECT_EQ(result["stage"], Json(""));
  EXPECT_EQ(result["username"], Json(nullptr));
  EXPECT_EQ(result["password"], Json(nullptr));
  EXPECT_EQ(result["otp"], Json(nullptr));
}

TEST_F(SigninPages, AChoiceOfCodeChannelNeedsAPerson) {
  const auto ws = open("https://www.amazon.com/ap/mfa/new-otp?f=passkey&with=choice");
  EXPECT_EQ(probe(ws)["challenge"], Json("manual"));
}

TEST_F(SigninPages, ASignedInSellerConsoleIsRecognised) {
  for (const std::string url : {"https://sellercentral.amazon.com/home?f=console",
                                "https://sellercentral-europe.amazon.com/home?f=console"}) {
    const auto ws = open(url);
    const auto result = probe(ws);
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"allowed", "username", "password", "otp", "otpKind",
                                                          "challenge", "documentKey", "authenticated"}))
        << url;
    EXPECT_EQ(result["allowed"], Json(true)) << url;
    EXPECT_EQ(result["authenticated"], Json(true)) << url;
    EXPECT_EQ(attribute(ws, "body", "data-vorlix-seller-authenticated"), Json("true")) << url;
    EXPECT_TRUE(refused(fill(ws, {.selector = "#sc-mkt-picker-switcher-select", .value = "x"})));
  }
}

TEST_F(SigninPages, AConsoleAskingForAPasswordOrAnotherHostIsNotSignedIn) {
  for (const std::string url : {"https://sellercentral.amazon.com/home?f=console&pw=1",
                                "https://www.amazon.com/home?f=console"}) {
    const auto ws = open(url);
    const auto result = probe(ws);
    EXPECT_EQ(result["allowed"], Json(true)) << url;
    EXPECT_EQ(result["authenticated"], Json(false)) << url;
    EXPECT_EQ(attribute(ws, "body", "data-vorlix-seller-authenticated"), Json(nullptr)) << url;
  }
}

}  // namespace
}  // namespace vorlix::signin_page
