// What the probe and the fill send to a page, seen from a scripted DevTools peer:
// nothing reaches a page whose address is outside the origin list, and the value to
// fill travels only into the isolated world whose document passed the check.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_page.h"
#include "one_connection.h"
#include "vorlix/json/json.h"
#include "vorlix/signin_page/signin_probe.h"
#include "vorlix/marketplace/origins.h"

namespace vorlix::signin_page {
namespace {

using cdp::CdpSession;
using json::Json;
using testing::FakePage;
using testing::on;
using testing::Request;

// Runs the probe and the fill through a CdpSession against a FakePage, then examines both the
// result and the recorded requests. answer() builds each reply from the Script held in Page, so a
// test changes the script first and starts the operation afterwards. Evaluations are told apart by
// contextId: one without it is the read of the protection flag in the main world, and one with it
// belongs to the isolated world, where first the address and then the sign-in function are
// evaluated.
constexpr std::int64_t kWorld = 42;
// Distinctive enough that finding it in a request's parameters means the value to fill was sent
// there.
constexpr std::string_view kSecret = "Secret-Pass-42";
constexpr std::string_view kSignIn = "https://sellercentral.amazon.com/ap/signin?openid.mode=checkid_setup";

// How the scripted page answers.
struct Script {
  // Kept apart from world_href so a test can let the frame check pass and have the document differ
  // by the time the world exists.
  std::string frame_url{kSignIn};
  std::string world_href{kSignIn};  // location.href as the isolated world sees it
  Json protection_flag = false;     // the guard's flag in the main world
  Json function_value = true;       // what the in-page function returns
  std::optional<Json> exception;    // exceptionDetails of the in-page function
  std::optional<Json> world_error;  // error reply to evaluations in the world
  std::optional<Json> tree_error;   // error reply to Page.getFrameTree
};

Json evaluated(Json value) {
  Json inner = Json::object();
  // The type has to be worked out before the value is moved on the next line; afterwards the
  // moved-from value would no longer tell its kind.
  inner["type"] = value.is_boolean() ? "boolean" : value.is_string() ? "string" : "object";
  inner["value"] = std::move(value);
  return Json{{"result", Json{{"result", inner}}}};
}

Json answer(const Script& script, const Request& request) {
  if (request.method == "Page.getFrameTree") {
    if (script.tree_error) return Json{{"error", *script.tree_error}};
    Json frame = Json::object();
    frame["id"] = "MAIN";
    frame["url"] = script.frame_url;
    return Json{{"result", Json{{"frameTree", Json{{"frame", frame}}}}}};
  }
  if (request.method == "Page.createIsolatedWorld") {
    return Json{{"result", Json{{"executionContextId", kWorld}}}};
  }
  if (request.method == "Runtime.evaluate") {
    // An evaluation without a contextId runs in the page's main world, and the protection flag is
    // the only thing expected there.
    if (!request.params.contains("contextId")) return evaluated(script.protection_flag);
    // Comes before the address check, so with this error set even location.href fails in the
    // world.
    if (script.world_error) return Json{{"error", *script.world_error}};
    if (request.params["expression"] == "location.href") return evaluated(script.world_href);
    if (script.exception) {
      // A thrown script still has a result member in its reply; exceptionDetails beside it is what
      // marks the failure.
      Json reply = evaluated(nullptr);
      reply["result"]["exceptionDetails"] = *script.exception;
      return reply;
    }
    return evaluated(script.function_value);
  }
  // Any other method gets an error reply, so an added request shows up as a failing test and does
  // not pass unnoticed.
  return Json{{"error", Json{{"code", -32601}, {"message", "unknown method"}}}};
}

// The peer's handler holds this, so a Page must stay where it was built. script is declared first,
// which means it exists before the peer can ask for it and outlives the peer on destruction.
struct Page {
  Script script;
  FakePage peer{[this](const Request& request) { return answer(script, request); }};
};

std::vector<std::string> methods(const std::vector<Request>& requests) {
  std::vector<std::string> names;
  for (const auto& request : requests) names.push_back(request.method);
  return names;
}

// The options object of an evaluated sign-in expression.
Json options_of(const Request& request) {
  const auto expression = request.params["expression"].get<std::string>();
  const auto call = expression.rfind(")({");
  // Text that does not end in a call with options gives null, as does a part that cannot be
  // parsed.
  if (call == std::string::npos) return nullptr;
  auto options = json::parse(std::string_view(expression).substr(call + 2, expression.size() - call - 3));
  return options ? *options : Json(nullptr);
}

// The evaluations that carry the sign-in function.
std::vector<Request> function_calls(const std::vector<Request>& requests) {
  std::vector<Request> calls;
  for (const auto& request : requests) {
    // The sign-in function's text opens with "(//", which separates it from the short evaluations
    // of the address and the flag.
    if (request.method == "Runtime.evaluate" && request.params["expression"].get<std::string>().starts_with("(//")) {
      calls.push_back(request);
    }
  }
  return calls;
}

Result<Json> probe(const FakePage& peer, Json selectors = nullptr, std::optional<std::string> expected = {}) {
  return on<Json>(peer.ws_url(), [&](CdpSession& s) { return cdp_amazon_probe(s, selectors, expected); });
}

Status fill(const FakePage& peer, std::string value = std::string(kSecret)) {
  // The fixed arguments reappear as options: "key" becomes expectedDocumentKey, and the empty
  // optionals are sent as null. Only the value varies between tests.
  return on<void>(peer.ws_url(), [&](CdpSession& s) {
    return cdp_fill_amazon_checked(s, "[data-vorlix-login-handle=\"h\"]", value, std::nullopt, "key", std::nullopt,
                                   std::nullopt);
  });
}

// Counts only the product's refusal text, so a script or DevTools failure does not pass for a
// refusal.
bool refused(const Status& status) { return !status && status.error().message == kFillRefused; }

// What a probe returns when the page was not allowed to answer: a successful result that says
// allowed is false, not an error.
Json empty_probe() {
  return Json::parse(
      R"({"allowed":false,"username":null,"password":null,"otp":null,"otpKind":"unknown","challenge":"","documentKey":""})");
}

struct OutsideCase {
  std::string_view name, frame_url;
};

// The first four differ from an accepted address in one part each: host, scheme, user info and
// port. A comparison that looks only at how the address begins, or only for the host name, would
// let some of them through.
constexpr OutsideCase kOutside[] = {
    {"look-alike host", "https://sellercentral.amazon.com.evil.test/ap/signin"},
    {"plain http", "http://sellercentral.amazon.com/ap/signin"},
    {"user name before the host", "https://user@sellercentral.amazon.com/ap/signin"},
    {"another port", "https://sellercentral.amazon.com:8443/ap/signin"},
    {"blank page", "about:blank"},
    {"another site", "https://example.com/ap/signin"},
};

TEST(SigninGuard, AFrameOutsideTheListIsNeverEvaluated) {
  for (const auto& c : kOutside) {
    SCOPED_TRACE(std::string(c.name));
    Page page;
    page.script.frame_url = c.frame_url;
    auto result = probe(page.peer);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, empty_probe());
    EXPECT_TRUE(refused(fill(page.peer)));
    // One read for the probe and one for the fill. Nothing follows either, not even the creation
    // of an isolated world.
    EXPECT_EQ(methods(page.peer.requests()), (std::vector<std::string>{"Page.getFrameTree", "Page.getFrameTree"}));
  }
}

TEST(SigninGuard, ADocumentReplacedBeforeTheWorldWasMadeGetsNothing) {
  Page page;
  // frame_url keeps its accepted address, so the first check passes and only the second one, made
  // inside the world, can stop the operation.
  page.script.world_href = "https://sellercentral.amazon.com.evil.test/ap/signin";
  auto result = probe(page.peer);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, empty_probe());
  EXPECT_TRUE(refused(fill(page.peer)));
  // location.href may be evaluated in the new world, but the function that carries the options
  // must not be.
  EXPECT_TRUE(function_calls(page.peer.requests()).empty());
  for (const auto& request : page.peer.requests()) {
    // Looks through the whole parameter object of every request, so the value would be found
    // wherever it was placed.
    EXPECT_EQ(request.params.dump().find(kSecret), std::string::npos) << request.method;
  }
}

TEST(SigninGuard, TheValueTravelsOnlyIntoTheIsolatedWorld) {
  Page page;
  auto filled = fill(page.peer);
  ASSERT_TRUE(filled) << filled.error().message;
  // The loop skips requests without the value, so without this flag the test would also pass if
  // the value were never sent.
  bool carried = false;
  for (const auto& request : page.peer.requests()) {
    if (request.params.dump().find(kSecret) == std::string::npos) continue;
    carried = true;
    EXPECT_EQ(request.method, "Runtime.evaluate");
    EXPECT_EQ(request.params["contextId"], Json(kWorld)) << request.params.dump();
  }
  EXPECT_TRUE(carried);
  const auto calls = function_calls(page.peer.requests());
  ASSERT_FALSE(calls.empty());
  const auto options = options_of(calls.back());
  EXPECT_EQ(options["mode"], Json("fill"));
  EXPECT_EQ(options["selector"], Json("[data-vorlix-login-handle=\"h\"]"));
  EXPECT_EQ(options["expectedDocumentKey"], Json("key"));
  EXPECT_EQ(options["otpKind"], Json(nullptr));
  EXPECT_EQ(options["expectedUsername"], Json(nullptr));
  EXPECT_EQ(options["selectors"], Json(nullptr));
  // False is the script's default flag, read in the main world and passed on as an option.
  EXPECT_EQ(options["fieldProtection"], Json(false));
  EXPECT_EQ(options["origins"], Json(marketplace::amazon_origins()));
  // The function may return a promise, so the reply has to wait for it, and the result is wanted
  // as plain JSON and not as a remote object handle. The timeout is in milliseconds, so 10000 is
  // ten seconds.
  EXPECT_EQ(calls.back().params["awaitPromise"], Json(true));
  EXPECT_EQ(calls.back().params["returnByValue"], Json(true));
  EXPECT_EQ(calls.back().params["timeout"], Json(10000));
}

TEST(SigninGuard, TheGuardsProtectionFlagComesFromTheMainWorld) {
  Page page;
  // The flag exists only in the main world's reply, so finding it in the options proves it was
  // carried across to the isolated world.
  page.script.protection_flag = true;
  ASSERT_TRUE(fill(page.peer));
  const auto calls = function_calls(page.peer.requests());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(options_of(calls.back())["fieldProtection"], Json(true));
}

TEST(SigninGuard, AnyAnswerButTrueRefusesTheFill) {
  // Only the JSON value true confirms a fill. "true", 1 and an object would all pass as truthy in
  // script, yet each must be refused.
  for (const auto& value : {Json(false), Json(nullptr), Json("true"), Json(1), Json::parse(R"({"ok":true})")}) {
    Page page;
    page.script.function_value = value;
    EXPECT_TRUE(refused(fill(page.peer))) << value.dump();
  }
}

TEST(SigninGuard, TheProbeSendsItsOptionsAndReturnsTheAnswerUnchanged) {
  Page page;
  // Leaves out several usual members on purpose of the comparison below: the probe must not fill
  // in defaults or drop stage.
  const auto answer = Json::parse(R"({"allowed":true,"username":null,"password":"[x]","stage":"signin"})");
  page.script.function_value = answer;
  const auto selectors = Json::parse(R"({"login.emailInput":["#mine"]})");
  auto result = probe(page.peer, selectors, "seller@example.com");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, answer);
  const auto calls = function_calls(page.peer.requests());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().params["contextId"], Json(kWorld));
  const auto options = options_of(calls.back());
  EXPECT_EQ(options["selectors"], selectors);
  EXPECT_EQ(options["expectedUsername"], Json("seller@example.com"));
  // A probe leaves these members out entirely, where a fill sends both.
  EXPECT_FALSE(options.contains("mode"));
  EXPECT_FALSE(options.contains("value"));
}

TEST(SigninGuard, ScriptAndDevToolsFailuresPassThroughUnchanged) {
  {
    Page page;
    page.script.exception = Json::parse(R"({"text":"Uncaught","lineNumber":3})");
    auto result = probe(page.peer);
    ASSERT_FALSE(result);
    // The details are appended as compact JSON in the order they were received.
    EXPECT_EQ(result.error().message, R"(JS 执行异常: {"text":"Uncaught","lineNumber":3})");
    auto filled = fill(page.peer);
    ASSERT_FALSE(filled);
    // The fill reports the same text as the probe, so an exception is not turned into the refusal
    // message.
    EXPECT_EQ(filled.error().message, R"(JS 执行异常: {"text":"Uncaught","lineNumber":3})");
  }
  {
    // The document the world belonged to is gone.
    Page page;
    // The frame check and the creation of the world still succeed here; the first evaluation
    // inside the world is what fails.
    page.script.world_error = Json::parse(R"({"code":-32000,"message":"Cannot find context with specified id"})");
    auto filled = fill(page.peer);
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().message,
              R"(CDP 错误 [Runtime.evaluate]: {"code":-32000,"message":"Cannot find context with specified id"})");
  }
  {
    Page page;
    page.script.tree_error = Json::parse(R"({"code":-32601,"message":"'Page.getFrameTree' wasn't found"})");
    auto result = probe(page.peer);
    // A frame tree that cannot be read is an error. It must not look like the empty probe, which
    // means the page was read and is not allowed.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              R"(CDP 错误 [Page.getFrameTree]: {"code":-32601,"message":"'Page.getFrameTree' wasn't found"})");
  }
}

}  // namespace
}  // namespace vorlix::signin_page
