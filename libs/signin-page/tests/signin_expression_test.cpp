// The expression text around the in-page function: what a caller hands to the page.

#include "vorlix/signin_page/signin_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "vorlix/json/json.h"
#include "vorlix/marketplace/origins.h"

namespace vorlix::signin_page {
namespace {

using json::Json;

// The options part of an expression: everything after the function's closing ")(".
std::string options_text(const std::string& expression) {
  // Searches from the end because the function's own text may contain the same characters earlier.
  const auto call = expression.rfind(")({");
  // Text of another shape yields an empty string, so the caller's comparison or parse fails and
  // substr() is never given npos.
  if (call == std::string::npos || !expression.ends_with(")")) return {};
  // Skips ")(" but keeps the brace, then drops the final ")". For "(g)({})" the call is at 2, so
  // the cut starts at 4 and takes 7 - 2 - 3 = 2 characters, "{}".
  return expression.substr(call + 2, expression.size() - call - 3);
}

TEST(AmazonDomExpression, IsTheFunctionCalledWithTheOptions) {
  const auto expression = amazon_dom_expression(Json::parse(R"({"selectors":null,"expectedUsername":"s@x.com"})"));
  // "(" and a comment line open the text; the arrow function follows.
  ASSERT_TRUE(expression.starts_with("(//")) << expression.substr(0, 80);
  // The newline matters: without it the arrow function would be part of the opening comment and
  // the expression would not be valid script.
  const auto first_line_end = expression.find('\n');
  ASSERT_NE(first_line_end, std::string::npos);
  EXPECT_TRUE(expression.substr(first_line_end + 1).starts_with("(options) => {"));

  Json expected = Json::object();
  expected["expectedUsername"] = "s@x.com";
  // The caller gave no origins; they are added to the options, while the null selectors are kept
  // as null and not dropped.
  expected["origins"] = marketplace::amazon_origins();
  expected["selectors"] = nullptr;
  EXPECT_EQ(options_text(expression), json::dump_sorted(expected));
}

TEST(AmazonDomExpression, WritesOptionKeysInByteOrderWithoutSpaces) {
  // The keys go in out of order, at the top level and inside selectors, so sorted output cannot
  // come from insertion order.
  Json options = Json::object();
  options["value"] = "v";
  options["mode"] = "fill";
  options["selectors"] = Json::parse(R"({"login.passwordInput":["#p"],"login.emailInput":["#e"]})");
  options["expectedDocumentKey"] = nullptr;
  const auto text = options_text(amazon_dom_expression(options));
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.starts_with(R"({"expectedDocumentKey":null,"mode":"fill","origins":["https://)")) << text;
  // The nested object is sorted too: login.emailInput comes before login.passwordInput although it
  // was written second.
  EXPECT_NE(text.find(R"("selectors":{"login.emailInput":["#e"],"login.passwordInput":["#p"]},"value":"v"})"),
            std::string::npos)
      << text;
  // None of the option values contains a space, so one found here could only come from the
  // formatting.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
}

TEST(AmazonDomExpression, ReplacesAnyOriginsTheCallerGave) {
  const auto text =
      options_text(amazon_dom_expression(Json::parse(R"({"origins":["https://evil.test"]})")));
  auto options = json::parse(text);
  ASSERT_TRUE(options) << text;
  // Equality with the full list shows that the caller's entry was replaced, not merged in.
  EXPECT_EQ((*options)["origins"], Json(marketplace::amazon_origins()));
}

TEST(AmazonDomExpression, TreatsOptionsThatAreNoObjectAsEmpty) {
  // Null, an array and a string each end up as an object holding only the origins, so the page
  // function still receives an options object.
  for (const auto& given : {Json(nullptr), Json::array({1, 2}), Json("fill")}) {
    auto options = json::parse(options_text(amazon_dom_expression(given)));
    ASSERT_TRUE(options) << given.dump();
    Json expected = Json::object();
    expected["origins"] = marketplace::amazon_origins();
    EXPECT_EQ(*options, expected) << given.dump();
  }
}

// What the login steps act on is read from the page's answer by one reader: a member
// of the wrong kind, or an answer that is no object at all, is absent rather than a
// failed read.
TEST(ProbeAnswer, ReadsEachMemberOnlyWhenItHasItsKind) {
  // password and otp are left at their defaults, which is how a null member in the answer must
  // read. The stage member of the answer has no counterpart here and is ignored.
  const ProbeAnswer sign_in{.allowed = true,
                            .username = R"([data-vorlix-field="u"])",
                            .otp_kind = "totp",
                            .challenge = "",
                            .document_key = "k1"};
  // Empty strings in the second row stay present values, unlike missing members. In the third row
  // every member has the wrong kind, so the result equals a default ProbeAnswer; the same holds
  // for a string, an array or null in place of the object.
  const struct {
    const char* answer;
    ProbeAnswer read;
  } rows[] = {
      {R"({"allowed":true,"username":"[data-vorlix-field=\"u\"]","password":null,"otp":null,
          "otpKind":"totp","challenge":"","documentKey":"k1","stage":"email"})",
       sign_in},
      {R"({"allowed":false,"username":null,"password":null,"otp":null,"otpKind":"unknown","challenge":"",
          "documentKey":""})",
       {.otp_kind = "unknown", .challenge = "", .document_key = ""}},
      {R"({"allowed":"true","username":7,"password":["p"],"otp":{"o":1},"otpKind":false,"challenge":0})", {}},
      {R"({"allowed":true,"otp":"#code","challenge":"captcha"})",
       {.allowed = true, .otp = "#code", .challenge = "captcha"}},
      {R"({})", {}},
      {R"("allowed")", {}},
      {R"([{"allowed":true}])", {}},
      {R"(null)", {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(probe_answer_of(Json::parse(row.answer)), row.read) << row.answer;
  }
}

TEST(FillRefused, IsTheProductText) {
  // Compared with the literal text, so changing the constant's wording has to be matched here.
  EXPECT_EQ(kFillRefused, "登录页面已变化、需人工验证或字段已有内容，已停止填充");
}

}  // namespace
}  // namespace vorlix::signin_page
