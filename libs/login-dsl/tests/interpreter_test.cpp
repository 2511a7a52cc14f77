// The interpreter against recording fakes of the page driver and the services: each
// playbook gives a result and the exact calls it made, in order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/login_dsl/interpreter.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::login_dsl::interpreter {
namespace {

using json::Json;

// An empty list gives an empty text, which is why the log entry for the "none" selector has two
// spaces: "wait_for  15000".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// What the fake page shows and which operations fail.
struct Page {
  std::set<std::string> visible;              // selectors that wait_for finds
  std::map<std::string, std::string> texts;   // selector → text_content
  std::set<std::string> failing;              // operation names that fail with "<op> broke"
  std::deque<std::string> otp_codes;          // e-mail codes in turn
  std::string totp = "654321";
};

// Plays both the page driver and the services, so that a single log shows the order of calls
// across the two, such as a binding before its fetch.
class RecordingPage : public CdpExecutor, public InterpreterDeps {
 public:
  explicit RecordingPage(Page page) : page_(std::move(page)) {}
  // One entry per call, in call order: the operation's name, then its arguments.
  std::vector<std::string> log;

  asio::awaitable<Status> goto_(std::string url) override { co_return step("goto " + url, "goto"); }
  asio::awaitable<Result<std::optional<std::string>>> wait_for(std::vector<std::string> selectors,
                                                               std::uint64_t timeout_ms) override {
    // Logged before the failure check, so a call that fails still appears in the expected calls.
    log.push_back("wait_for " + joined(selectors) + " " + std::to_string(timeout_ms));
    if (page_.failing.contains("wait_for")) co_return fail("wait_for broke");
    // The list's order decides, not the page's: with only "#user" visible, the list "#email",
    // "#user" answers "#user", and with both visible it would be "#email".
    for (const auto& s : selectors) {
      if (page_.visible.contains(s)) co_return std::optional<std::string>(s);
    }
    // Nothing found is a success holding an empty optional; the interpreter decides whether that
    // is an error.
    co_return std::optional<std::string>();
  }
  asio::awaitable<Status> fill(std::string element, std::string value) override {
    co_return step("fill " + element + " " + value, "fill");
  }
  asio::awaitable<Status> click(std::string element) override { co_return step("click " + element, "click"); }
  asio::awaitable<Status> press(std::string key) override { co_return step("press " + key, "press"); }
  asio::awaitable<Result<std::string>> text_content(std::string element) override {
    log.push_back("text_content " + element);
    if (page_.failing.contains("text_content")) co_return fail("text_content broke");
    // An element without an entry in `texts` has an empty text.
    co_return page_.texts[element];
  }
  asio::awaitable<Status> bind_otp_challenge(std::string kind) override {
    co_return step("bind_otp_challenge " + kind, "bind_otp_challenge");
  }
  asio::awaitable<Status> show_banner(std::string phase, std::string text) override {
    co_return step("show_banner " + phase + "|" + text, "show_banner");
  }
  asio::awaitable<Result<std::string>> dump_cookies() override {
    log.push_back("dump_cookies");
    if (page_.failing.contains("dump_cookies")) co_return fail("dump_cookies broke");
    // A fixed text, so the persist_cookies entry shows that the dump was handed on unchanged.
    co_return std::string("[{\"name\":\"s\"}]");
  }

  asio::awaitable<Result<std::string>> fetch_otp(std::uint64_t timeout_ms) override {
    log.push_back("fetch_otp " + std::to_string(timeout_ms));
    // Running out of codes fails in the same way as a failing service, so a case must queue one
    // code for each fetch it expects to succeed.
    if (page_.failing.contains("fetch_otp") || page_.otp_codes.empty()) co_return fail("Email OTP timed out");
    auto code = page_.otp_codes.front();
    // The code is used up, so a second fetch gets the next one; the case with two fetchOtp steps
    // depends on this.
    page_.otp_codes.pop_front();
    co_return code;
  }
  asio::awaitable<Result<std::string>> fetch_totp() override {
    log.push_back("fetch_totp");
    if (page_.failing.contains("fetch_totp")) co_return fail("totp 响应缺少 code");
    co_return page_.totp;
  }
  asio::awaitable<Status> persist_cookies(std::string cookies_json) override {
    co_return step("persist_cookies " + cookies_json, "persist_cookies");
  }

 private:
  // Shared by the calls that answer with a bare status. The entry is the full log line, while `op`
  // is the name looked up in `failing`; the entry is pushed first so that failed calls are logged
  // too.
  Status step(std::string entry, const std::string& op) {
    log.push_back(std::move(entry));
    if (page_.failing.contains(op)) return fail(op + " broke");
    return {};
  }
  // A copy owned by this fake: fetch_otp removes codes from it without changing the case it came
  // from.
  Page page_;
};

// Spliced into each case's playbook after its steps. "user" has two alternatives, to show which
// one is picked, and "none" is a key that exists with nothing to find.
constexpr std::string_view kSelectors =
    R"("selectors":{"user":["#email","#user"],"pass":["#pw"],"go":["#submit"],"home":["#nav"],"otp":["#code"],
       "none":[]})";

// The members are filled by position in cases(), so their order matters; `variables` comes last
// because most cases leave it at its default.
struct Case {
  std::string_view name;
  std::string steps;  // the steps list's JSON
  Page page;
  // A string literal picks the std::string alternative here, since variant's converting
  // constructor does not turn a pointer into bool.
  std::variant<bool, std::string> result;  // logged-in flag, or the error's display form
  std::vector<std::string> calls;
  // "n" is a number on purpose: run keeps string values only, so "$n" types nothing. The quote in
  // the password must reach fill as it is, without escaping.
  Json variables = Json{{"username", "seller@example.com"}, {"password", "pw\"1"}, {"n", 5}};
};

// The calls are compared whole, so a case also proves what was not called. In the else-branch case
// only "#code" is visible: the probe for "user" with its limit of 10 finds nothing, the else list
// stores the TOTP code as "t", and the outer fill step then types 654321. That shows that
// variables set in a branch outlive it.
std::vector<Case> cases() {
  // The limits in the expected calls are the interpreter's defaults unless the step names its own:
  // 15000 for wait, fill and click, 3000 for checkLoggedIn, 5000 for ifSelector and 120000 for
  // fetchOtp. Changing one of those defaults means changing the entries here. An explicit 0 is
  // passed on as 0 and does not fall back to the default.
  return {
      {"no steps: false, no calls", "[]", {}, false, {}},
      {"sign-in sequence with variables",
       R"([{"op":"goto","url":"https://sellercentral.amazon.com/$username"},{"op":"wait","selector_key":"user"},
           {"op":"fill","selector_key":"user","value_ref":"$username"},{"op":"fill","selector_key":"pass","value_ref":"$password"},
           {"op":"fill","selector_key":"pass","value_ref":"literal"},{"op":"fill","selector_key":"pass","value_ref":"$n"},
           {"op":"click","selector_key":"go"},{"op":"press","key":"Enter"},{"op":"banner","phase":"done"}])",
       {.visible = {"#user", "#pw", "#submit"}},
       false,
       {"goto https://sellercentral.amazon.com/$username", "wait_for #email,#user 15000",
        "wait_for #email,#user 15000", "fill #user seller@example.com", "wait_for #pw 15000", "fill #pw pw\"1",
        "wait_for #pw 15000", "fill #pw literal", "wait_for #pw 15000", "fill #pw ", "wait_for #submit 15000",
        "click #submit", "press Enter", "show_banner done|"}},
      {"first checkLoggedIn found: true, nothing else runs",
       R"([{"op":"checkLoggedIn","selector_key":"home"},{"op":"goto","url":"u"}])",
       {.visible = {"#nav"}},
       true,
       {"wait_for #nav 3000"}},
      {"checkLoggedIn not found goes on silently",
       R"([{"op":"checkLoggedIn","selector_key":"home"},{"op":"press","key":"a"}])",
       {},
       false,
       {"wait_for #nav 3000", "press a"}},
      {"not_text present in any case: not logged in",
       R"([{"op":"checkLoggedIn","selector_key":"home","not_text":"SIGN in"},{"op":"press","key":"a"}])",
       {.visible = {"#nav"}, .texts = {{"#nav", "Hello, sign In please"}}},
       false,
       {"wait_for #nav 3000", "text_content #nav", "press a"}},
      {"not_text compared with Unicode lower case",
       R"([{"op":"checkLoggedIn","selector_key":"home","not_text":"ANMELDEN ÜBER"},{"op":"press","key":"a"}])",
       {.visible = {"#nav"}, .texts = {{"#nav", "Bitte anmelden über Konto"}}},
       false,
       {"wait_for #nav 3000", "text_content #nav", "press a"}},
      {"not_text absent: logged in",
       R"([{"op":"checkLoggedIn","selector_key":"home","not_text":"Sign in"},{"op":"press","key":"a"}])",
       {.visible = {"#nav"}, .texts = {{"#nav", "Hello, seller"}}},
       true,
       {"wait_for #nav 3000", "text_content #nav"}},
      {"logged in inside a branch stops the outer list",
       R"([{"op":"ifSelector","selector_key":"user","then":[{"op":"checkLoggedIn","selector_key":"home"},
           {"op":"press","key":"x"}]},{"op":"press","key":"y"}])",
       {.visible = {"#email", "#nav"}},
       true,
       {"wait_for #email,#user 5000", "wait_for #nav 3000"}},
      {"else branch, its code visible after",
       R"([{"op":"ifSelector","selector_key":"user","timeout_ms":10,"else":[{"op":"fetchTotp","as":"t"}]},
           {"op":"fill","selector_key":"otp","value_ref":"$t"}])",
       {.visible = {"#code"}},
       false,
       {"wait_for #email,#user 10", "bind_otp_challenge totp", "fetch_totp", "wait_for #code 15000",
        "fill #code 654321"}},
      {"error inside a branch ends the run",
       R"([{"op":"ifSelector","selector_key":"home","then":[{"op":"click","selector_key":"go"}]},{"op":"press","key":"y"}])",
       {.visible = {"#nav"}},
       "ElementNotFound(\"go\")",
       {"wait_for #nav 5000", "wait_for #submit 15000"}},
      {"wait not found names the key", R"([{"op":"wait","selector_key":"user","timeout_ms":0}])", {},
       "ElementNotFound(\"user\")", {"wait_for #email,#user 0"}},
      {"empty selector list never finds", R"([{"op":"click","selector_key":"none"}])", {},
       "ElementNotFound(\"none\")", {"wait_for  15000"}},
      {"missing selector touches nothing",
       R"([{"op":"press","key":"a"},{"op":"fill","selector_key":"nope","value_ref":"x"}])",
       {.visible = {"nope"}},
       "MissingSelector(\"nope\")",
       {"press a"}},
      {"unset variable and bare $ type nothing",
       R"([{"op":"fill","selector_key":"pass","value_ref":"$unset"},{"op":"fill","selector_key":"pass","value_ref":"$"},
           {"op":"fill","selector_key":"pass","value_ref":""}])",
       {.visible = {"#pw"}},
       false,
       {"wait_for #pw 15000", "fill #pw ", "wait_for #pw 15000", "fill #pw ", "wait_for #pw 15000", "fill #pw "}},
      {"two fetchOtp: the second code is in _otp",
       R"([{"op":"fetchOtp"},{"op":"fetchOtp","timeout_ms":7},{"op":"fill","selector_key":"otp","value_ref":"$_otp"}])",
       {.visible = {"#code"}, .otp_codes = {"111111", "222222"}},
       false,
       {"bind_otp_challenge email", "fetch_otp 120000", "bind_otp_challenge email", "fetch_otp 7",
        "wait_for #code 15000", "fill #code 222222"}},
      {"failed binding: no code fetched", R"([{"op":"fetchOtp"}])", {.failing = {"bind_otp_challenge"}},
       "Cdp(\"bind_otp_challenge broke\")", {"bind_otp_challenge email"}},
      {"service failure is Deps", R"([{"op":"fetchTotp"}])", {.failing = {"fetch_totp"}},
       "Deps(\"totp 响应缺少 code\")", {"bind_otp_challenge totp", "fetch_totp"}},
      {"cookies dumped and persisted", R"([{"op":"persistCookies"}])", {}, false,
       {"dump_cookies", "persist_cookies [{\"name\":\"s\"}]"}},
      {"dump failure is Cdp", R"([{"op":"persistCookies"}])", {.failing = {"dump_cookies"}},
       "Cdp(\"dump_cookies broke\")", {"dump_cookies"}},
      {"persist failure is Deps", R"([{"op":"persistCookies"}])", {.failing = {"persist_cookies"}},
       "Deps(\"persist_cookies broke\")", {"dump_cookies", "persist_cookies [{\"name\":\"s\"}]"}},
      {"probe failure is Cdp", R"([{"op":"checkLoggedIn","selector_key":"home"}])", {.failing = {"wait_for"}},
       "Cdp(\"wait_for broke\")", {"wait_for #nav 3000"}},
      {"fail step after others", R"([{"op":"banner","phase":"x","text":"t"},{"op":"fail","reason":"停止"},{"op":"press","key":"a"}])",
       {}, "Failed(\"停止\")", {"show_banner x|t"}},
      {"fail without reason", R"([{"op":"fail"}])", {}, "Failed(\"\")", {}},
      {"sleep touches nothing", R"([{"op":"sleep","ms":5},{"op":"press","key":"a"}])", {}, false, {"press a"}},
      {"variables that are not an object give none", R"([{"op":"fill","selector_key":"pass","value_ref":"$username"}])",
       {.visible = {"#pw"}}, false, {"wait_for #pw 15000", "fill #pw "}, Json::array({"username"})},
  };
}

// Takes each case through the real reader and then the interpreter, so the JSON form of the steps
// is exercised as well.
TEST(Interpreter, PlaybookGivesResultAndCallLog) {
  for (auto& c : cases()) {
    // Puts the two fragments into one object; kSelectors already carries its own key.
    auto parsed = json::parse("{\"steps\":" + c.steps + "," + std::string(kSelectors) + "}");
    // An ASSERT leaves the whole test, so a case that does not parse hides the ones after it; the
    // streamed name tells which it was.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    auto playbook = ops::read_playbook(*parsed);
    ASSERT_TRUE(playbook) << c.name << ": " << playbook.error().message;
    // A fresh fake for each case, so neither the log nor used-up codes carry over.
    RecordingPage page(c.page);
    // The same object is passed as the driver and as the services.
    auto result = testsupport::block_on(run(*playbook, page, page, c.variables));
    // A flag in the case means the run must succeed with that value; a text means it must fail
    // with that display form.
    if (const auto* flag = std::get_if<bool>(&c.result)) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_EQ(*result, *flag) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), std::get<std::string>(c.result)) << c.name;
    }
    // Compared for failing cases too, which shows that nothing ran after the error.
    EXPECT_EQ(page.log, c.calls) << c.name;
  }
}

// A playbook built in code is not read, so nothing refused its sleep: the pause is held
// to the longest duration instead of overflowing the clock and not waiting at all.
TEST(Interpreter, AnOutOfRangeSleepStillWaits) {
  // A sleep of the largest 64-bit value followed by a press. Unbounded, the value would turn into
  // -1 as a signed millisecond count, the timer would expire at once and the press would run.
  ops::Playbook playbook{{{ops::Sleep{std::numeric_limits<std::uint64_t>::max()}}, {ops::Press{"a"}}}, {}};
  RecordingPage page(Page{});
  // The sleep is held to 30 minutes, far beyond the 300 ms given here, so the test ends by the
  // timeout and not by the sleep.
  auto finished = testsupport::block_on(
      runtime::with_timeout(run(playbook, page, page, Json::object()), std::chrono::milliseconds(300)));
  // No value means that the time ran out while the run was still pausing.
  EXPECT_FALSE(finished.has_value());
  // The press was never reached: the wait comes first, and a cancelled wait ends the run instead
  // of going on to the next step.
  EXPECT_TRUE(page.log.empty());
}

TEST(Interpreter, DisplayFormEscapes) {
  using V = InterpreterError::Variant;
  // Pairs an error with the exact text that display() must give.
  struct Display {
    InterpreterError error;
    std::string_view shown;
  };
  const Display kCases[] = {
      {{V::Failed, ""}, R"(Failed(""))"},
      {{V::Cdp, "CDP 超时（15s）[Runtime.evaluate]"}, R"(Cdp("CDP 超时（15s）[Runtime.evaluate]"))"},
      {{V::Deps, "say \"hi\" \\ now"}, R"(Deps("say \"hi\" \\ now"))"},
      {{V::MissingSelector, std::string("a\tb\rc\nd\0e", 9)}, R"(MissingSelector("a\tb\rc\nd\0e"))"},
      {{V::ElementNotFound, "bell\x07 del\x7f nbsp\xc2\xa0 rtl\xe2\x80\xae"},
       "ElementNotFound(\"bell\\u{7} del\\u{7f} nbsp\xc2\xa0 rtl\\u{202e}\")"},
      {{V::Failed, "ok 'single' é 🙂"}, R"(Failed("ok 'single' é 🙂"))"},
  };
  // No name is streamed, but the expected text in a failure message identifies the case.
  for (const auto& c : kCases) EXPECT_EQ(c.error.display(), c.shown);
}

TEST(Interpreter, ResolveRefAndSel) {
  // The variable with an empty name shows that a lone "$" is an ordinary lookup and not a special
  // case.
  const Variables vars = {{"a", "1"}, {"", "empty-name"}};
  EXPECT_EQ(resolve_ref("", vars), "");
  EXPECT_EQ(resolve_ref("$a", vars), "1");
  EXPECT_EQ(resolve_ref("$", vars), "empty-name");
  EXPECT_EQ(resolve_ref("$b", vars), "");
  // Only a leading "$" marks a reference; anywhere else it is plain text.
  EXPECT_EQ(resolve_ref("a$", vars), "a$");
  EXPECT_EQ(resolve_ref("$a", {}), "");

  ops::Playbook playbook{{}, {{"Key", {"#k"}}}};
  // The extra parentheses keep the comma and braces of the expected value inside a single macro
  // argument.
  EXPECT_EQ(sel(playbook, "Key"), (RunResult<std::vector<std::string>>(std::vector<std::string>{"#k"})));
  // Differs from the table's key only in the case of one letter, and must not match.
  EXPECT_EQ(sel(playbook, "key").error().display(), R"(MissingSelector("key"))");
}

}  // namespace
}  // namespace vorlix::login_dsl::interpreter
