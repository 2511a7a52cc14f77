// The page driver's exact DevTools traffic, against a scripted DevTools peer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vorlix/cdp/session.h"
#include "vorlix/json/json.h"
#include "vorlix/signin_page/seller_driver.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::signin_page {
namespace {

using json::Json;
using testsupport::FakeDevtools;
using testsupport::Send;
using namespace std::chrono_literals;

// Drives one page operation at a time against a scripted DevTools peer, then compares the reported
// outcome and the requests the peer recorded. script() installs a reply handler built from a
// PageScript, run() opens a session and awaits the operation on a new driver, and sent() or
// methods() read the traffic back. The script has to be installed before run(), since the driver
// talks to the peer as soon as an operation starts. Driver state such as a bound challenge lasts
// for one run() call, so steps that depend on each other belong in the same operation.
const std::string kSignIn = "https://sellercentral.amazon.com/ap/signin";

// What the scripted page answers.
struct PageScript {
  // Serves both as the frame's address and as location.href, so in this script the two cannot
  // disagree.
  std::string url = kSignIn;
  // The fallback answer for an evaluation that matches no other branch in script(). By default it
  // describes an allowed page with no fields and no challenge; tests overwrite single members.
  Json probe = Json{{"allowed", true},   {"username", nullptr}, {"password", nullptr}, {"otp", nullptr},
                    {"otpKind", "unknown"}, {"challenge", ""},   {"documentKey", "k1"}, {"stage", "signin"}};
  // One answer for every visibility check, whatever selector was asked about.
  Json visible = true;
  // The id handed back when an element is marked; the click expression must carry the same id.
  // Null stands for an element that was not found.
  Json mark = "0b7f3c1e-2f4a-4c6e-9d1a-5e8f7a6b4c3d";
  // The point to press. The mouse events are expected to carry exactly these coordinates, with y
  // written as 20.0.
  Json click = Json{{"ok", true}, {"x", 10.5}, {"y", 20}};
  Json text = "Hello";
  Json cookies;  // Network.getCookies result; null: no cookies member
};

// The handler captures its own copy of the page, so changing a PageScript after this call has no
// effect on the peer.
void script(FakeDevtools& peer, PageScript page) {
  peer.on_message([page](const std::string&, const nlohmann::ordered_json& m) -> std::vector<Send> {
    // Methods without a branch below, such as Input.dispatchKeyEvent or Page.navigate, are
    // answered with this empty object, which still counts as a successful reply.
    Json result = Json::object();
    const std::string method = m.value("method", "");
    // Wraps a value the way Runtime.evaluate returns it: true becomes
    // {"result":{"type":"object","value":true}}. The type is the same for every value here, so
    // only the value carries meaning.
    auto value = [](Json v) { return Json{{"result", Json{{"type", "object"}, {"value", std::move(v)}}}}; };
    if (method == "Page.getFrameTree") {
      result = Json{{"frameTree", Json{{"frame", Json{{"id", "F1"}, {"url", page.url}}}}}};
    } else if (method == "Page.createIsolatedWorld") {
      result = Json{{"executionContextId", 7}};
    } else if (method == "Runtime.evaluate") {
      // The branches run from exact texts to leading markers to the fill option, and whatever is
      // left gets the probe answer. A new kind of expression therefore needs its own branch, or it
      // will silently receive the probe record.
      const std::string e = m["params"]["expression"].get<std::string>();
      if (e == "location.href") result = value(page.url);
      else if (e == "true") result = value(true);
      else if (e.starts_with("globalThis.")) result = value(false);
      else if (e.starts_with("/* vorlix:visible */")) result = value(page.visible);
      else if (e.starts_with("/* vorlix:mark */")) result = value(page.mark);
      else if (e.starts_with("/* vorlix:click */")) result = value(page.click);
      else if (e.starts_with("/* vorlix:text */")) result = value(page.text);
      else if (e.starts_with("/* vorlix:banner */")) result = value(true);
      else if (e.find("\"mode\":\"fill\"") != std::string::npos) result = value(true);
      else result = value(page.probe);
    } else if (method == "Network.getCookies") {
      // With null cookies the result stays {}, which differs from an empty cookies list.
      if (!page.cookies.is_null()) result = Json{{"cookies", page.cookies}};
    }
    // Echoing the request's id lets the client pair this reply with the call that is waiting for
    // it.
    return {Send::json(Json{{"id", m["id"]}, {"result", result}})};
  });
}

// One operation on a fresh driver; the outcome as "ok", "ok <value>" or "error <text>".
using Op = std::function<asio::awaitable<std::string>(SellerCdpExecutor&)>;

// The coroutine lambda takes everything as parameters and captures nothing. Parameters are copied
// into the coroutine frame, while captures would live in the temporary lambda object and could be
// gone after a suspension.
std::string run(FakeDevtools& peer, Op op, std::string locale = "en") {
  return testsupport::block_on([](std::string ws, std::string locale, Op op) -> asio::awaitable<std::string> {
    auto session = co_await cdp::open_session(testsupport::run_time().blocking, ws);
    // A failed connection becomes an ordinary outcome string, so the caller's comparison fails
    // with the reason and the empty session is not dereferenced.
    if (!session) co_return "no session: " + session.error().message();
    // Each call builds its own driver with one email selector and pauses of a few milliseconds,
    // which keeps the waits and presses short.
    SellerCdpExecutor driver(locale, std::string("seller@example.com"), Json{{"login.emailInput", {"#e"}}},
                             std::move(*session), {.after_navigate = 1ms, .wait_round = 5ms, .before_press = 1ms,
                                                   .before_release = 1ms});
    // Awaited here because the driver is a local of this coroutine and has to outlive the
    // operation that holds a reference to it.
    co_return co_await op(driver);
  }(peer.ws("/devtools/page/P"), std::move(locale), std::move(op)));
}

// Flattens a status into one string, so success and the exact error text are checked by the same
// comparison.
std::string outcome(const Status& s) { return s ? "ok" : "error " + s.error().message; }

// The requests of the given methods, as {"method", "params"}.
std::vector<Json> sent(const FakeDevtools& peer, const std::vector<std::string>& methods) {
  // Requests keep the order in which the peer received them, so comparing the list also checks the
  // order of events.
  std::vector<Json> out;
  for (const auto& text : peer.received()) {
    auto m = Json::parse(text);
    for (const auto& name : methods) {
      if (m["method"] == name) out.push_back(Json{{"method", m["method"]}, {"params", m["params"]}});
    }
  }
  return out;
}

// Key order aside: the client writes parameters in its own order.
std::vector<std::string> canonical(const std::vector<Json>& list) {
  std::vector<std::string> out;
  // Only the keys inside each request are sorted; the requests stay in sequence, so swapped events
  // still differ.
  for (const auto& j : list) out.push_back(json::dump_sorted(j));
  return out;
}

// Lists every request without a filter, which is what lets a test prove that something was not
// sent.
std::vector<std::string> methods(const FakeDevtools& peer) {
  std::vector<std::string> out;
  for (const auto& text : peer.received()) out.push_back(Json::parse(text)["method"].get<std::string>());
  return out;
}

// Builds one expected key event in the same {"method", "params"} shape that sent() returns, so
// both sides can go through canonical().
Json key(std::string type, int modifiers, std::string k, std::string code, int vk, std::string text) {
  Json params = Json::object();
  params["type"] = type;
  params["modifiers"] = modifiers;
  params["key"] = k;
  params["code"] = code;
  params["windowsVirtualKeyCode"] = vk;
  params["text"] = text;
  return Json{{"method", "Input.dispatchKeyEvent"}, {"params", params}};
}

// Every key gets its own peer, so the recorded events belong to that one press.
TEST(SellerDriver, PressSendsKeyDownAndUpAfterTheFrameCheck) {
  struct Case {
    std::string key;
    std::vector<Json> events;
  };
  // The modifier bits are Alt 1, Ctrl 2, Meta 4 and Shift 8. Alt+Meta+Command+Control gives 1 + 4
  // + 2 = 7, because Meta and Command share a bit. The unknown prefix Hyper adds nothing, so 7 is
  // typed as plain text. Text appears only on the keyDown of a printable key without modifiers,
  // and named keys such as Enter carry none.
  const Case kCases[] = {
      {"Ctrl+a", {key("keyDown", 2, "a", "KeyA", 65, ""), key("keyUp", 2, "a", "KeyA", 65, "")}},
      {"a", {key("keyDown", 0, "a", "KeyA", 65, "a"), key("keyUp", 0, "a", "KeyA", 65, "")}},
      {"Enter", {key("keyDown", 0, "Enter", "Enter", 13, ""), key("keyUp", 0, "Enter", "Enter", 13, "")}},
      {"Shift+Tab", {key("keyDown", 8, "Tab", "Tab", 9, ""), key("keyUp", 8, "Tab", "Tab", 9, "")}},
      {"Alt+Meta+Command+Control+x",
       {key("keyDown", 7, "x", "KeyX", 88, ""), key("keyUp", 7, "x", "KeyX", 88, "")}},
      {"Hyper+7", {key("keyDown", 0, "7", "Digit7", 0, "7"), key("keyUp", 0, "7", "Digit7", 0, "")}},
      {"Esc", {key("keyDown", 0, "Esc", "Escape", 27, ""), key("keyUp", 0, "Esc", "Escape", 27, "")}},
      {"ArrowDown", {key("keyDown", 0, "ArrowDown", "ArrowDown", 40, ""), key("keyUp", 0, "ArrowDown", "ArrowDown", 40, "")}},
  };
  for (const auto& c : kCases) {
    FakeDevtools peer;
    script(peer, {});
    // Capturing c by reference works because run() blocks until the operation has finished.
    EXPECT_EQ(run(peer, [&](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
                co_return outcome(co_await d.press(c.key));
              }),
              "ok")
        << c.key;
    EXPECT_EQ(canonical(sent(peer, {"Input.dispatchKeyEvent"})), canonical(c.events)) << c.key;
    const auto order = methods(peer);
    // Stops the test before front() is called on an empty list, and requires at least one request
    // besides the frame check.
    ASSERT_GE(order.size(), 2u);
    // The address has to be read before any input goes out, or a key could land on a page that was
    // never checked.
    EXPECT_EQ(order.front(), "Page.getFrameTree") << c.key;
  }
}

TEST(SellerDriver, NothingIsSentToAPageOutsideTheOrigins) {
  PageScript outside;
  // The sign-in host is only the beginning of this longer host name, so a check by prefix would
  // wrongly accept it.
  outside.url = "https://sellercentral.amazon.com.evil.test/ap/signin";
  FakeDevtools peer;
  script(peer, outside);
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              co_return outcome(co_await d.press("a"));
            }),
            "error " + std::string(kOutsideSigninOrigins));
  // The target is on another site and so is the current page. The final loop also proves that no
  // Page.navigate was sent.
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              co_return outcome(co_await d.goto_("https://www.example.com/"));
            }),
            "error " + std::string(kOutsideSigninOrigins));
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              auto cookies = co_await d.dump_cookies();
              co_return cookies ? "ok" : "error " + cookies.error().message;
            }),
            "error " + std::string(kOutsideSigninOrigins));
  // Reading text reports a missing element here, not the origin error, so callers cannot tell the
  // two apart from this message.
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              auto text = co_await d.text_content("#nav");
              co_return text ? "ok" : "error " + text.error().message;
            }),
            "error " + std::string(kTextElementGone));
  // A banner that cannot be shown still counts as success, so a progress label does not fail the
  // login step that asked for it.
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              co_return outcome(co_await d.show_banner("done", ""));
            }),
            "ok");
  // Only the frame tree was read: no world, no script, no input.
  for (const auto& m : methods(peer)) EXPECT_EQ(m, "Page.getFrameTree");
}

TEST(SellerDriver, ClickMarksThenMovesPressesAndReleases) {
  FakeDevtools peer;
  script(peer, {});
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              co_return outcome(co_await d.click("#signInSubmit"));
            }),
            "ok");
  // The three events must arrive in this order at the point the page returned. The move has button
  // "none" and no clickCount; press and release both name the left button and a count of 1.
  const std::vector<Json> expected = {
      Json{{"method", "Input.dispatchMouseEvent"},
           {"params", Json{{"type", "mouseMoved"}, {"x", 10.5}, {"y", 20.0}, {"button", "none"}}}},
      Json{{"method", "Input.dispatchMouseEvent"},
           {"params", Json{{"type", "mousePressed"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"clickCount", 1}}}},
      Json{{"method", "Input.dispatchMouseEvent"},
           {"params",
            Json{{"type", "mouseReleased"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"clickCount", 1}}}},
  };
  EXPECT_EQ(canonical(sent(peer, {"Input.dispatchMouseEvent"})), canonical(expected));
  // Both flags start false and are set only inside the loop, so the test also fails when one of
  // the expressions was never sent.
  bool marked_as_data = false, clicked_the_mark = false;
  for (const auto& e : sent(peer, {"Runtime.evaluate"})) {
    const auto expression = e["params"]["expression"].get<std::string>();
    if (expression.starts_with("/* vorlix:mark */")) {
      // The selector must arrive as a quoted JSON member of the options, which keeps its
      // characters from being read as script.
      marked_as_data = expression.find("\"selector\":\"#signInSubmit\"") != std::string::npos;
      // 7 is the executionContextId the script returned for the isolated world, so the marking did
      // not run in the page's own world.
      EXPECT_EQ(e["params"]["contextId"], Json(7));
    }
    if (expression.starts_with("/* vorlix:click */")) {
      // The click looks the element up by the id from page.mark, not by the caller's selector. The
      // inner quotes are escaped because the whole attribute selector is passed as one JSON
      // string.
      clicked_the_mark =
          expression.ends_with(R"(("[data-vorlix-login-action=\"0b7f3c1e-2f4a-4c6e-9d1a-5e8f7a6b4c3d\"]"))");
    }
  }
  EXPECT_TRUE(marked_as_data);
  EXPECT_TRUE(clicked_the_mark);
}

TEST(SellerDriver, ClickRefusals) {
  struct Case {
    std::string name;
    PageScript page;
    std::string result;
  };
  PageScript captcha;
  // Only the challenge differs from an ordinary page, so the refusal can come from nothing else.
  captcha.probe["challenge"] = "captcha";
  PageScript gone;
  gone.mark = nullptr;
  PageScript missing;
  // When the page supplies an error text, it has to reach the caller word for word.
  missing.click = Json{{"ok", false}, {"error", "selector/ref 未找到元素: x"}};
  PageScript odd;
  // The error is a number, not a string, so the driver falls back to its own fixed message.
  odd.click = Json{{"ok", false}, {"error", 3}};
  const Case kCases[] = {
      {"captcha", captcha, "error " + std::string(kClickPageChanged)},
      {"nothing to click", gone, "error " + std::string(kClickTargetGone)},
      {"mark vanished", missing, "error selector/ref 未找到元素: x"},
      {"no error text", odd, "error click 失败"},
  };
  for (const auto& c : kCases) {
    FakeDevtools peer;
    script(peer, c.page);
    EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
                co_return outcome(co_await d.click("#b"));
              }),
              c.result)
        << c.name;
    // A refused click must not even move the mouse, including the cases where marking succeeded
    // and only the later lookup failed.
    EXPECT_TRUE(sent(peer, {"Input.dispatchMouseEvent"}).empty()) << c.name;
  }
}

TEST(SellerDriver, OtpBindingRefusals) {
  struct Case {
    std::string name;
    Json probe;
    std::string result;
  };
  // The one record that binds. The cases below each change or drop a single member of it, apart
  // from the last, which is no record at all.
  const Json code_page = Json{{"allowed", true}, {"otp", "#code"}, {"otpKind", "totp"}, {"challenge", ""},
                              {"documentKey", "doc-9"}};
  // Works on a copy, so cases do not affect each other. It replaces the member, which makes it
  // present with a wrong value.
  auto with = [&](const char* key, Json value) {
    Json probe = code_page;
    probe[key] = std::move(value);
    return probe;
  };
  // Removes the member altogether, which is a different input from a member that is present but
  // null.
  auto without = [&](const char* key) {
    Json probe = code_page;
    probe.erase(key);
    return probe;
  };
  // Three different errors are told apart: a page that no longer matches the request, a matching
  // page with no field to fill, and a matching page with no document key. The text "true" does not
  // count as allowed; only the boolean does.
  const Case kCases[] = {
      {"bound", code_page, "ok"},
      {"another kind", with("otpKind", "email"), "error " + std::string(kOtpSourceChanged)},
      {"a captcha", with("challenge", "captcha"), "error " + std::string(kOtpSourceChanged)},
      {"not allowed", with("allowed", false), "error " + std::string(kOtpSourceChanged)},
      {"allowed as text", with("allowed", "true"), "error " + std::string(kOtpSourceChanged)},
      // An answer short of a field is a changed page, not a read past the record.
      {"no allowed field", without("allowed"), "error " + std::string(kOtpSourceChanged)},
      {"no kind field", without("otpKind"), "error " + std::string(kOtpSourceChanged)},
      {"no challenge field", without("challenge"), "error " + std::string(kOtpSourceChanged)},
      {"no code field", with("otp", nullptr), "error " + std::string(kOtpFieldUnfillable)},
      {"no document key", without("documentKey"), "error " + std::string(kOtpPageUnknown)},
      {"not a record", Json::array({true}), "error " + std::string(kOtpSourceChanged)},
  };
  for (const auto& c : kCases) {
    FakeDevtools peer;
    PageScript page;
    page.probe = c.probe;
    script(peer, page);
    EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
                // The request is for totp each time, so the "another kind" case varies the page
                // and not the caller.
                co_return outcome(co_await d.bind_otp_challenge("totp"));
              }),
              c.result)
        << c.name;
  }
}

TEST(SellerDriver, BannerLabelsAsTextData) {
  struct Case {
    std::string locale, phase, text;
    std::optional<std::string> label;  // none: the page is not touched
  };
  // Known phases use a fixed label and ignore the text. " ZH-cn " still selects Chinese, so spaces
  // and case do not matter in a locale, and "fr" falls back to English. Phases are case-sensitive:
  // "Done" is unknown, so its own text is shown, and an unknown phase with empty text gets the
  // general error label.
  const Case kCases[] = {
      {"en", "start", "x", std::nullopt},
      {"zh", "done", "ignored", "✅ 登录成功"},
      {" ZH-cn ", "submitting", "", "正在提交…"},
      {"en", "done", "", "✅ Signed in"},
      {"en-US", "waiting-otp", "", "Fetching verification code (may take a moment)…"},
      {"zh", "oops", "", "出错"},
      {"fr", "oops", "", "Error"},
      {"en", "Done", "<img src=x onerror=alert(1)>\");", "<img src=x onerror=alert(1)>\");"},
  };
  for (const auto& c : kCases) {
    FakeDevtools peer;
    script(peer, {});
    EXPECT_EQ(run(
                  peer,
                  [&](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
                    co_return outcome(co_await d.show_banner(c.phase, c.text));
                  },
                  c.locale),
              "ok");
    if (!c.label) {
      // Stricter than finding no banner: not even the frame tree may be read for this phase.
      EXPECT_TRUE(peer.received().empty()) << c.phase;
      continue;
    }
    auto evals = sent(peer, {"Runtime.evaluate"});
    ASSERT_FALSE(evals.empty());
    // The banner is the last evaluation; the ones before it may be address checks.
    const auto expression = evals.back()["params"]["expression"].get<std::string>();
    EXPECT_TRUE(expression.starts_with("/* vorlix:banner */")) << c.phase;
    // dump() quotes and escapes the label, so the quote in the <img ...>"); case arrives as \" and
    // stays inside the string argument and cannot end the call early.
    EXPECT_TRUE(expression.ends_with("(" + Json(*c.label).dump() + ")")) << c.locale << " " << c.phase;
    EXPECT_EQ(evals.back()["params"]["contextId"], Json(7));
  }
}

TEST(SellerDriver, GotoWaitCookiesAndTheBoundChallenge) {
  FakeDevtools peer;
  PageScript page;
  page.cookies = Json::array({Json{{"name", "session-id"}, {"value", "v"}, {"httpOnly", true}}});
  script(peer, page);
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              co_return outcome(co_await d.goto_("https://sellercentral.amazon.com/ap/signin?x=1"));
            }),
            "ok");
  const std::vector<Json> navigated = {Json{
      {"method", "Page.navigate"}, {"params", Json{{"url", "https://sellercentral.amazon.com/ap/signin?x=1"}}}}};
  // Exactly one navigation is allowed, with the query string unchanged.
  EXPECT_EQ(canonical(sent(peer, {"Page.navigate"})), canonical(navigated));

  // The cookies come back as text indented by two spaces, with the members in the order the
  // browser sent them: name, value, httpOnly is not alphabetical.
  EXPECT_EQ(run(peer, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              auto cookies = co_await d.dump_cookies();
              co_return cookies ? *cookies : cookies.error().message;
            }),
            "[\n  {\n    \"name\": \"session-id\",\n    \"value\": \"v\",\n    \"httpOnly\": true\n  }\n]");

  // The default script leaves the cookies member out of the reply, and the driver must read that
  // as an empty list, not as a failure.
  FakeDevtools bare;
  script(bare, {});
  EXPECT_EQ(run(bare, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              auto cookies = co_await d.dump_cookies();
              co_return cookies ? *cookies : cookies.error().message;
            }),
            "[]");

  // Nothing visible and a limit of 0: one probe, no pause, no element.
  FakeDevtools hidden;
  PageScript nothing;
  nothing.visible = false;
  script(hidden, nothing);
  EXPECT_EQ(run(hidden, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              std::vector<std::string> alternatives;
              alternatives.push_back("#a");
              alternatives.push_back("#b");
              auto found = co_await d.wait_for(std::move(alternatives), 0);
              // The result has three outcomes: an error, success with no element, and success with
              // the selector that matched. Running out of time is the second one, not an error.
              co_return found ? (*found ? **found : std::string("none")) : found.error().message;
            }),
            "none");
  int probes = 0;
  // Each check of the page starts by reading the frame tree, so counting those reads counts the
  // checks: 1 + 2 = 3 here.
  for (const auto& m : methods(hidden)) probes += m == "Page.getFrameTree";
  EXPECT_EQ(probes, 3);  // the probe, then one visibility check per alternative

  // A bound challenge sends the fill to the code field; the next fill uses its own selector.
  FakeDevtools otp;
  PageScript code_page;
  code_page.probe["otpKind"] = "totp";
  code_page.probe["otp"] = "[data-vorlix-login-handle=\"h1\"]";
  code_page.probe["documentKey"] = "doc-9";
  script(otp, code_page);
  EXPECT_EQ(run(otp, [](SellerCdpExecutor& d) -> asio::awaitable<std::string> {
              // A refused binding must leave the driver usable, because the next line binds the
              // right kind on the same driver.
              if (auto wrong = co_await d.bind_otp_challenge("email"); wrong) co_return "bound the wrong kind";
              if (auto bound = co_await d.bind_otp_challenge("totp"); !bound) co_return bound.error().message;
              // Both fills name #other; the difference in where they go comes only from the
              // binding.
              if (auto f = co_await d.fill("#other", "123456"); !f) co_return f.error().message;
              co_return outcome(co_await d.fill("#other", "x"));
            }),
            "ok");
  std::vector<Json> fills;
  for (const auto& e : sent(otp, {"Runtime.evaluate"})) {
    const auto expression = e["params"]["expression"].get<std::string>();
    if (expression.find("\"mode\":\"fill\"") == std::string::npos) continue;
    // The last ")({" marks where the function ends and its options begin. For "f)({})" the start
    // is 1, so the cut begins at 3 and has 6 - 1 - 3 = 2 characters, "{}", without the closing
    // parenthesis.
    const auto start = expression.rfind(")({");
    fills.push_back(Json::parse(expression.substr(start + 2, expression.size() - start - 3)));
  }
  // Needed before indexing; it also proves that neither fill was skipped or repeated.
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0]["selector"], Json("[data-vorlix-login-handle=\"h1\"]"));
  EXPECT_EQ(fills[0]["otpKind"], Json("totp"));
  // The key seen at binding time travels with the fill, so the page can compare it with its
  // current document.
  EXPECT_EQ(fills[0]["expectedDocumentKey"], Json("doc-9"));
  EXPECT_EQ(fills[1]["selector"], Json("#other"));
  // A binding is used up by one fill. If it stayed, the second value would go into the code field
  // as well.
  EXPECT_EQ(fills[1]["otpKind"], Json(nullptr));
}

TEST(SellerDriver, DomKeyCodes) {
  // Letters map to the same code in either case, while key names must match exactly: "enter" gives
  // an empty code. Keys outside the table, such as F5 and é, also give an empty string, not an
  // error.
  const std::pair<std::string, std::string> kCases[] = {
      {"a", "KeyA"}, {"Z", "KeyZ"}, {"0", "Digit0"}, {"Enter", "Enter"}, {"Tab", "Tab"}, {"Escape", "Escape"},
      {"Backspace", "Backspace"}, {"ArrowLeft", "ArrowLeft"}, {"enter", ""}, {"F5", ""}, {"é", ""},
  };
  for (const auto& [k, code] : kCases) EXPECT_EQ(dom_key_code(k), code) << k;
}

}  // namespace
}  // namespace vorlix::signin_page
