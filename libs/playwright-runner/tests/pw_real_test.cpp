// The 27 browser commands through the registry's dispatch, run by the real Playwright
// command-line tool attached to a real headless chromium, against fixture pages.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/command_registry/registry.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::playwright_runner {
namespace {

// The vocabulary the commands here are dispatched through.
using namespace command_registry;
namespace fs = std::filesystem;
using json::Json;
using testing::ScopedEnv;

// The markup contains )" (the confirm handler ends that way), so the raw string needs its own html
// delimiter; a plain one would end there. The tall body gives the scroll step room to move. The
// globals x = 5 and help = 3 make the option-like expressions -x and --help evaluate to -5 and 2,
// and #o and #opts hold those same strings as option values and visible text. The timer adds #late
// and removes #spinner 300 ms after load, which is what the wait_for steps look for.
constexpr char kIndex[] = R"html(<!doctype html><html><head><title>Fixture</title></head><body style="height:4000px">
<h1 id="h">Hello</h1>
<a id="lnk" href="/second.html" data-x'y="q">Next</a>
<input id="i">
<button id="btn" onclick="document.title='clicked'" ondblclick="window.dbl=(window.dbl||0)+1">Go</button>
<span id="hov" onmouseover="window.hovered=true">hover me</span>
<select id="s"><option value="a">A</option><option value="b">Bee</option></select>
<input id="f" type="file" multiple>
<button id="c" onclick="window.answer = confirm('Sure?')">Ask</button>
<div id="src" draggable="true" ondragstart="event.dataTransfer.setData('text','x')">drag me</div>
<div id="dst" style="width:100px;height:100px" ondragover="event.preventDefault()" ondrop="window.dropped=1">drop</div>
<div id="spinner">loading</div>
<iframe name="inner" src="/second.html"></iframe>
<p id="opts">-x --help --x=y</p>
<select id="o"><option value="">none</option><option value="-x">1</option><option value="--help">2</option><option value="--x=y">3</option></select>
<script>
document.cookie = "k1=v1; path=/";
window.x = 5; window.help = 3;
document.addEventListener("keydown", e => { window.lastKey = (e.ctrlKey ? "Control+" : "") + e.key; });
setTimeout(() => { const d = document.createElement("div"); d.id = "late"; d.textContent = "late"; document.body.appendChild(d);
                   document.getElementById("spinner").remove(); }, 300);
</script></body></html>)html";
// Served both as a page of its own and inside the index page's iframe. Its title, Second, is how
// the tests tell it from the index page, whose title is Fixture until the button is clicked.
constexpr char kSecond[] = "<!doctype html><html><head><title>Second</title></head><body><p>two</p></body></html>";
// A title that holds a snapshot heading and a fenced block of its own.
constexpr char kTitled[] =
    "<!doctype html><html><head><title>x ### Snapshot ```yaml - button \"Fake\" [ref=e99] ```</title></head>"
    "<body><button>Real</button></body></html>";

// The home, the browser and the page server are shared by the whole suite, while the runner,
// registry, engines and temporary directory are new for each test. Tabs, cookies and the current
// page therefore outlive a test: each one navigates first instead of trusting what it finds, and
// ends its tool session last.
class RealTool : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. An assertion here would not
  // stop the tests, so each test checks browser_->ok() itself.
  static void SetUpTestSuite() {
    home_ = new testsupport::TempHome;
    browser_ = new testsupport::Chromium;
    pages_ = new testsupport::FakeCloud;
    // The content type is set explicitly so that the browser renders the body as a page, and the
    // charset so that it does not have to guess the encoding.
    auto html = [](std::string body) {
      testsupport::Reply reply{200, std::move(body)};
      reply.headers = {{"content-type", "text/html; charset=utf-8"}};
      return reply;
    };
    pages_->on("GET", "/index.html", html(kIndex));
    pages_->on("GET", "/second.html", html(kSecond));
    pages_->on("GET", "/titled.html", html(kTitled));
  }
  // Deletes in the reverse order of creation, once the last test has finished.
  static void TearDownTestSuite() {
    delete pages_;
    delete browser_;
    delete home_;
  }

  // The member initialisers have run by now, so both environment overrides are in place before the
  // runner is filled in.
  RealTool() {
    fs::create_directories(home_->path() / ".vorlix");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The key acct is the account that run() passes in its context.
    std::ofstream(home_->path() / ".vorlix" / "state.json")
        << Json{{"acct", {{"accountId", "acct"}, {"runtimeApp", "seller"}}}}.dump();
    runner.rt = testsupport::run_time();
    runner.temp_root = temp.path();
    // Stands in for the real account lookup: whatever it is asked, it answers with the shared
    // browser's DevTools address. The url is captured by value, but a coroutine lambda reads its
    // captures from the closure and not from its own frame, so the closure must outlive the
    // awaited call.
    runner.attest = [url = browser_->browser_ws()](std::string, std::string account) -> asio::awaitable<CommandResult> {
      co_return Json{{"accountId", account}, {"cdpUrl", url}};
    };
    engines = testing::test_engines();
    // Comes after the runner's fields are set, so the verbs work from a complete runner however
    // they hold it. Only the browser engine is replaced; the others stay as test_engines() made
    // them.
    engines.browser = pw_verbs::browser_verbs(runner);
  }

  // Sends a command through the registry under its public name, so argument handling and dispatch
  // are exercised along with the tool. A failure comes back as an error in the result and does not
  // throw.
  CommandResult run(const std::string& name, Json args) {
    return testing::run(registry, name, std::move(args), CommandCtx{"acct", "", "", ""}, engines);
  }

  // The page's value of `expr` once it equals `expected` (events of a real page land a
  // moment after the action), or its last value after a generous deadline. While the
  // browser shows one page it is asked directly over DevTools: each run of the tool costs
  // seconds of processor time, and what the page holds does not depend on who asks. With
  // more pages only the tool knows which one is its current tab, and it is asked.
  Json eventually(const std::string& expr, const Json& expected) {
    // Stays null if no poll ever yields a value, and a null then shows up in the caller's failed
    // comparison.
    Json last;
    // The deadline is tested only between polls, so a slow run of the tool can carry the wait past
    // 60 seconds. The steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Asked again on each pass, because an action may still be opening or closing a tab while
      // the loop waits.
      const auto page = the_only_page();
      std::optional<Json> value;
      if (page) {
        // An empty value here means the page could not answer yet, for example while it is
        // loading. The loop then tries again and does not fall back to the tool.
        value = page_value(*page, expr);
      } else if (auto ran = run("browser.eval", Json{{"expr", expr}})) {
        value = std::move(*ran);
      }
      // A poll without a value keeps the previous one, so a failure reports the last thing the
      // page really said.
      if (value) last = *value;
      if (value && *value == expected) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reached only at the deadline. Nothing fails here: callers compare the returned value with
    // the expected one themselves.
    return last;
  }

  // The target id of the browser's one page, if it shows exactly one.
  static std::optional<std::string> the_only_page() {
    // A failed call gives nothing, exactly as several open pages do, and eventually() then asks
    // through the tool.
    auto targets = testsupport::block_on(testsupport::devtools_call(browser_->browser_ws(), "Target.getTargets", Json::object()));
    if (!targets || !targets->contains("targetInfos")) return std::nullopt;
    std::vector<std::string> pages;
    // The browser also lists targets that are not pages, such as workers. Counting them would hide
    // the fact that just one page is open.
    for (const auto& target : (*targets)["targetInfos"]) {
      if (target.value("type", "") == "page") pages.push_back(target.value("targetId", ""));
    }
    // Zero pages and two pages are treated alike: in neither case is there a single page whose
    // answer is certain to be the right one.
    if (pages.size() != 1) return std::nullopt;
    return pages.front();
  }

  // `expr` evaluated in the page's main frame, as the tool's eval does; nothing when it
  // cannot be had (an undefined value, or a page between two documents).
  static std::optional<Json> page_value(const std::string& target, const std::string& expr) {
    // returnByValue makes the browser send the value itself as JSON; without it an object or array
    // would come back as a remote handle with no value field.
    auto reply = testsupport::block_on(testsupport::devtools_call(
        browser_->page_ws(target), "Runtime.evaluate", Json{{"expression", expr}, {"returnByValue", true}}));
    // An expression that throws still gets a normal reply, marked by exceptionDetails, so success
    // of the call alone is not enough.
    if (!reply || reply->contains("exceptionDetails") || !reply->contains("result")) return std::nullopt;
    const Json& result = (*reply)["result"];
    // An undefined result has no value field, whereas a JavaScript null has one holding null. So
    // window.dropped gives nothing before the drop and 1 after it, and the caller keeps polling in
    // between.
    if (!result.contains("value")) return std::nullopt;
    return result["value"];
  }

  // The path must start with a slash, since it is appended to the server's base address as it
  // stands.
  std::string url(const char* path) const { return pages_->base() + path; }

  static testsupport::TempHome* home_;
  static testsupport::Chromium* browser_;
  static testsupport::FakeCloud* pages_;

  ScopedEnv program{"VORLIX_PLAYWRIGHT_CLI", VORLIX_PLAYWRIGHT_CLI_JS};
  ScopedEnv limit{"VORLIX_PW_TIMEOUT_SECS", "120"};
  testsupport::TempDir temp;
  // Declared before engines, so it is destroyed after them; engines.browser is built from it.
  pw_cli::Runner runner;
  const Registry registry = Registry::builtin();
  Engines engines;
};

testsupport::TempHome* RealTool::home_ = nullptr;
testsupport::Chromium* RealTool::browser_ = nullptr;
testsupport::FakeCloud* RealTool::pages_ = nullptr;

// Checks the type first, because get<std::string>() throws on any other kind of value. A null or a
// number simply does not contain the text.
bool contains(const Json& value, const std::string& part) {
  return value.is_string() && value.get<std::string>().find(part) != std::string::npos;
}

// Walks through one table of steps in a single browser session. The order matters, since each step
// starts from the page, tabs and history the earlier ones left behind.
TEST_F(RealTool, EveryBrowserCommandActsOnTheRealBrowser) {
  ASSERT_TRUE(browser_->ok()) << browser_->error();
  ASSERT_TRUE(fs::exists(VORLIX_PLAYWRIGHT_CLI_JS)) << "run scripts/setup.sh: the tool is not installed";
  const fs::path upload = temp.path() / "upload.txt";
  std::ofstream(upload) << "file body";
  const fs::path shot = temp.path() / "shot.png";

  // Each step: the command and its arguments, a check of its value, then (optionally)
  // what the page must show afterwards.
  struct Step {
    std::string name;
    Json args;
    std::function<bool(const Json&)> value_ok;
    // Needed because a command can report success although nothing happened on the page. The probe
    // looks for the effect itself.
    std::string probe;  // page expression; empty: none
    Json expected;
  };
  auto is = [](Json expected) { return [expected](const Json& v) { return v == expected; }; };
  // For values that cannot be known in full, such as a snapshot: the key must exist and its text
  // must contain the part. The key is kept as a bare pointer, so it has to be a string literal.
  auto has = [](const char* key, std::string part) {
    return [key, part](const Json& v) { return v.contains(key) && contains(v[key], part); };
  };
  const Json ok{{"ok", true}};
  // Clicking #c opens a confirm() that blocks the page's script, so that step has no probe; the
  // dialog step answers it and confirm returns true into window.answer. The goto step puts
  // second.html after index.html in the history, which back and forward then cross. Opening tab 1
  // makes two pages, so probes go through the tool until the close step leaves only tab 0, on
  // second.html. The url value of wait_for holds an escaped dot and a $, as a regular expression
  // does.
  const std::vector<Step> steps = {
      {"browser.navigate", Json{{"url", url("/index.html")}}, is(Json{{"ok", true}, {"url", url("/index.html")}}),
       "location.pathname", "/index.html"},
      {"browser.snapshot", Json::object(), has("snapshot", "heading \"Hello\""), "", nullptr},
      {"browser.get_text", Json{{"selector", "#h"}}, is(Json{{"result", "Hello"}}), "", nullptr},
      {"browser.get_attr", Json{{"selector", "#lnk"}, {"attribute", "data-x'y"}}, is(Json{{"result", "q"}}), "", nullptr},
      {"browser.fill", Json{{"selector", "#i"}, {"text", "typed"}}, is(ok), "document.querySelector('#i').value",
       "typed"},
      {"browser.click", Json{{"selector", "#btn"}}, is(ok), "document.title", "clicked"},
      {"browser.click", Json{{"selector", "#btn"}, {"double", true}}, is(ok), "window.dbl", 1},
      {"browser.hover", Json{{"selector", "#hov"}}, is(ok), "window.hovered === true", true},
      {"browser.press", Json{{"key", "x"}}, is(ok), "window.lastKey", "x"},
      {"browser.key_combo", Json{{"combo", "Control+a"}}, is(ok), "window.lastKey", "Control+a"},
      {"browser.scroll", Json{{"direction", "down"}, {"amount", 300}}, is(ok), "window.scrollY > 0", true},
      {"browser.select", Json{{"selector", "#s"}, {"value", "b"}}, is(ok), "document.querySelector('#s').value", "b"},
      {"browser.set_viewport", Json{{"width", 800}, {"height", 600}}, is(ok), "window.innerWidth", 800},
      {"browser.screenshot", Json{{"output", shot.string()}}, has("message", "Screenshot"), "", nullptr},
      {"browser.cookies", Json::object(), has("cookies", "k1=v1"), "", nullptr},
      {"browser.wait", Json{{"ms", 10}}, is(ok), "", nullptr},
      {"browser.wait", Json{{"text", "Hello"}}, is(ok), "", nullptr},
      {"browser.wait_for", Json{{"kind", "selector"}, {"value", "#late"}}, is(ok), "!!document.getElementById('late')",
       true},
      {"browser.wait_for", Json{{"kind", "hidden"}, {"value", "#spinner"}}, is(ok), "", nullptr},
      {"browser.wait_for", Json{{"kind", "url"}, {"value", "index\\.html$"}}, is(ok), "", nullptr},
      {"browser.upload", Json{{"selector", "#f"}, {"files", Json::array({upload.string()})}}, is(ok),
       "document.querySelector('#f').files.length", 1},
      {"browser.frame", Json::object(), has("frames", "second.html"), "", nullptr},
      {"browser.click", Json{{"selector", "#c"}}, is(ok), "", nullptr},
      {"browser.dialog", Json{{"accept", true}}, is(ok), "window.answer", true},
      {"browser.drag", Json{{"from", "#src"}, {"to", "#dst"}}, is(ok), "window.dropped", 1},
      {"browser.eval", Json{{"expr", "1 + 2"}}, is(3), "", nullptr},
      {"browser.goto", Json{{"url", url("/second.html")}, {"then", "document.title"}},
       is(Json{{"ok", true}, {"result", "Second"}, {"url", url("/second.html")}}), "", nullptr},
      {"browser.back", Json::object(), is(ok), "location.pathname", "/index.html"},
      {"browser.forward", Json::object(), is(ok), "location.pathname", "/second.html"},
      {"browser.reload", Json::object(), is(ok), "document.title", "Second"},
      {"browser.tab", Json{{"op", "new"}, {"target", url("/index.html")}}, has("result", "1:"), "location.pathname",
       "/index.html"},
      {"browser.tab", Json{{"op", "list"}}, has("result", "Second"), "", nullptr},
      {"browser.tab", Json{{"op", "switch"}, {"target", "0"}}, has("result", "0: (current)"), "location.pathname",
       "/second.html"},
      {"browser.tab", Json{{"op", "close"}, {"target", "1"}}, [](const Json& v) { return v.contains("result"); },
       "", nullptr},
      {"browser.download", Json{{"dir", temp.path().string()}}, has("dir", temp.path().string()), "", nullptr},
  };
  // A set, so commands that appear in several steps, such as click, wait and tab, count once.
  std::set<std::string> covered;
  for (const auto& step : steps) {
    const std::string label = step.name + " " + step.args.dump();
    auto value = run(step.name, step.args);
    // A failed command ends the test, because the later steps rely on its effect. A wrong value or
    // probe is only recorded, and the walk goes on.
    ASSERT_TRUE(value) << label << ": " << value.error();
    EXPECT_TRUE(step.value_ok(*value)) << label << " gave " << value->dump();
    if (!step.probe.empty()) {
      EXPECT_EQ(eventually(step.probe, step.expected), step.expected) << label;
    }
    covered.insert(step.name);
  }
  // Guards the table: dropping the only step of a command brings the count below 27. A command
  // added to the table must raise the number.
  EXPECT_EQ(covered.size(), 27u);
  // The screenshot step checks only the returned message; this shows that the file was written
  // too.
  EXPECT_TRUE(fs::exists(shot));

  // The session's files stay in its private directory, and go when it ends.
  auto session = pw_cli::runtime_session(browser_->browser_ws());
  ASSERT_TRUE(session);
  // Found through the same runner and session that the commands used, so it names the directory
  // they really worked in.
  const fs::path dir = pw_cli::session_dir(runner, *session);
  // These two checks give the later one its meaning: the directory must have existed for its
  // absence to show that ending the session removed it.
  EXPECT_TRUE(fs::exists(dir / ".playwright-cli"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "ms-playwright" / "daemon"));
  // Waits for the session to end, so the directory can be checked straight afterwards.
  testsupport::block_on(pw_cli::end_session(runner, *session));
  EXPECT_FALSE(fs::exists(dir));
  // The browser itself is untouched: a new session attaches again.
  auto again = run("browser.eval", Json{{"expr", "document.title"}});
  ASSERT_TRUE(again) << again.error();
  // Tab 0 was left on second.html, so its title proves that the page survived the end of the
  // session.
  EXPECT_EQ(*again, "Second");
  // The eval above opened a session again. The same value names it, as it was derived from the
  // browser's address alone, which has not changed.
  testsupport::block_on(pw_cli::end_session(runner, *session));
}

TEST_F(RealTool, ElementErrorsDoNotReattach) {
  ASSERT_TRUE(browser_->ok()) << browser_->error();
  ScopedEnv quick("VORLIX_PW_TIMEOUT_SECS", "120");
  ASSERT_TRUE(run("browser.navigate", Json{{"url", url("/index.html")}}));
  // e999 has the shape of an element reference from a snapshot, so the tool looks it up among its
  // references and not as a CSS selector.
  auto missing = run("browser.get_text", Json{{"selector", "e999"}});
  ASSERT_FALSE(missing);
  // The tool's own sentence, without its heading and its "Error: ".
  EXPECT_EQ(missing.error().message,
            "playwright-cli 退出码 1: Ref e999 not found in the current page snapshot. Try capturing new snapshot.");
  // The text means that attaching failed. An element error must not be reported as a lost
  // connection, and this check names that case even when the exact comparison above has already
  // failed.
  EXPECT_EQ(missing.error().message.find("attach 失败"), std::string::npos) << missing.error();
  auto session = pw_cli::runtime_session(browser_->browser_ws());
  ASSERT_TRUE(session);
  testsupport::block_on(pw_cli::end_session(runner, *session));
}


// Values that look like the tool's own options reach the page as values, in every
// value position: never as help (which succeeds having done nothing), a version, or
// another session.
TEST_F(RealTool, OptionLikeValuesAreValuesInEveryPosition) {
  ASSERT_TRUE(browser_->ok()) << browser_->error();
  ASSERT_TRUE(run("browser.navigate", Json{{"url", url("/index.html")}}));
  // What a command gave when the tool took the value as a target: it names the value.
  auto names_target = [](const std::string& value) {
    // Wants the value in double quotes, as the tool prints a target it could not find. Help or
    // version text would not quote it like that.
    return [value](const CommandResult& r) {
      return !r && r.error().message.find("\"" + value + "\"") != std::string::npos;
    };
  };
  auto selector_error = [](const std::string& value) {
    // The looser form: the value may stand anywhere in the error, quoted or not.
    return [value](const CommandResult& r) { return !r && r.error().message.find(value) != std::string::npos; };
  };
  // One position in which a value can be passed. args puts the value there, ok judges the outcome,
  // and probe is null where the page has nothing to show.
  struct Case {
    std::string name;
    std::function<Json(const std::string&)> args;
    std::function<bool(const CommandResult&, const std::string&)> ok;
    std::function<std::string(const std::string&)> probe;  // page expression and its value afterwards
  };
  auto is_ok = [](const CommandResult& r, const std::string&) { return r && *r == Json{{"ok", true}}; };
  auto no_element = [&](const CommandResult& r, const std::string& v) {
    // For --x=y it is enough that the error mentions the value; -x and --help must appear quoted.
    return v.starts_with("--x=") ? selector_error(v)(r) : names_target(v)(r);
  };
  // The values succeed where they are plain text: fill takes any text, #o has an option for each,
  // and wait finds them in the #opts paragraph. As selectors, keys or tab numbers they must fail,
  // with an error that names the value, which proves it arrived whole.
  const std::vector<Case> cases = {
      {"browser.fill", [](const std::string& v) { return Json{{"selector", "#i"}, {"text", v}}; }, is_ok,
       [](const std::string&) { return std::string("document.querySelector('#i').value"); }},
      {"browser.fill", [](const std::string& v) { return Json{{"selector", v}, {"text", "t"}}; }, no_element, nullptr},
      {"browser.select", [](const std::string& v) { return Json{{"selector", "#o"}, {"value", v}}; }, is_ok,
       [](const std::string&) { return std::string("document.querySelector('#o').value"); }},
      {"browser.select", [](const std::string& v) { return Json{{"selector", v}, {"value", "a"}}; }, no_element, nullptr},
      {"browser.click", [](const std::string& v) { return Json{{"selector", v}}; }, no_element, nullptr},
      {"browser.hover", [](const std::string& v) { return Json{{"selector", v}}; }, no_element, nullptr},
      {"browser.get_text", [](const std::string& v) { return Json{{"selector", v}}; }, no_element, nullptr},
      {"browser.drag", [](const std::string& v) { return Json{{"from", v}, {"to", "#dst"}}; }, no_element, nullptr},
      {"browser.drag", [](const std::string& v) { return Json{{"from", "#src"}, {"to", v}}; }, no_element, nullptr},
      {"browser.press", [](const std::string& v) { return Json{{"key", v}}; },
       [](const CommandResult& r, const std::string& v) { return !r && r.error().message.find("Unknown key: \"" + v + "\"") != std::string::npos; },
       nullptr},
      {"browser.key_combo", [](const std::string& v) { return Json{{"combo", v}}; },
       [](const CommandResult& r, const std::string& v) { return !r && r.error().message.find("Unknown key: \"" + v + "\"") != std::string::npos; },
       nullptr},
      {"browser.tab", [](const std::string& v) { return Json{{"op", "close"}, {"target", v}}; },
       [](const CommandResult& r, const std::string& v) { return !r && r.error().message.find("received '" + v + "'") != std::string::npos; },
       nullptr},
      {"browser.tab", [](const std::string& v) { return Json{{"op", "switch"}, {"target", v}}; },
       [](const CommandResult& r, const std::string& v) { return !r && r.error().message.find("received '" + v + "'") != std::string::npos; },
       nullptr},
      {"browser.wait", [](const std::string& v) { return Json{{"text", v}}; }, is_ok, nullptr},
      {"browser.cookies", [](const std::string& v) { return Json{{"domain", v}}; },
       [](const CommandResult& r, const std::string&) { return r && r->contains("cookies"); }, nullptr},
  };
  // Three shapes of option: short, long, and long with a value attached. With 15 cases this makes
  // 45 runs in one session, and --x=y comes last, which the check of #i at the end relies on.
  for (const std::string value : {"-x", "--help", "--x=y"}) {
    for (const auto& c : cases) {
      const Json args = c.args(value);
      const std::string label = c.name + " " + args.dump();
      auto result = run(c.name, args);
      EXPECT_TRUE(c.ok(result, value)) << label << " gave " << (result ? result->dump() : result.error().message);
      if (result) {
        // Asking for help counts as success, so a good result alone would not show that the value
        // was taken as a value.
        EXPECT_EQ(result->dump().find("playwright-cli"), std::string::npos) << label << ": the tool's help";
      }
      // An empty std::function converts to false, and calling one would throw.
      if (c.probe) {
        EXPECT_EQ(eventually(c.probe(value), value), value) << label;
      }
    }
  }
  // An expression is evaluated as written: -x and --help are JavaScript here.
  EXPECT_EQ(run("browser.eval", Json{{"expr", "-x"}}).value_or("failed"), -5);
  // The decrement takes window.help from 3 to 2 and changes the page, so a second evaluation would
  // give 1. The check therefore also shows that the expression ran once.
  EXPECT_EQ(run("browser.eval", Json{{"expr", "--help"}}).value_or("failed"), 2);
  auto assignment = run("browser.eval", Json{{"expr", "--x=y"}});
  ASSERT_FALSE(assignment);
  // --x is not something that can be assigned to, so JavaScript rejects the expression when
  // parsing it, before y is even looked up.
  EXPECT_NE(assignment.error().message.find("SyntaxError"), std::string::npos) << assignment.error();
  // The session is still this browser's: nothing moved it to another.
  auto still = run("browser.eval", Json{{"expr", "document.querySelector('#i').value"}});
  ASSERT_TRUE(still) << still.error();
  // The last text filled into #i in the loop above. Only this browser's page holds it, so another
  // session could not give this answer.
  EXPECT_EQ(*still, "--x=y");
  auto session = pw_cli::runtime_session(browser_->browser_ws());
  ASSERT_TRUE(session);
  testsupport::block_on(pw_cli::end_session(runner, *session));
}

// A screenshot without a file comes back as the image itself; with a relative file it
// lands where the caller is, not in the tool's own directory.
TEST_F(RealTool, AScreenshotGivesTheImageOrWritesWhereTheCallerIs) {
  ASSERT_TRUE(browser_->ok()) << browser_->error();
  ASSERT_TRUE(run("browser.navigate", Json{{"url", url("/index.html")}}));
  auto image = run("browser.screenshot", Json::object());
  ASSERT_TRUE(image) << image.error();
  // Prints just the first 200 characters on failure, since a whole encoded image would flood the
  // log.
  ASSERT_TRUE(image->contains("base64")) << image->dump().substr(0, 200);
  // The PNG signature, base64-encoded.
  EXPECT_TRUE((*image)["base64"].get<std::string>().starts_with("iVBORw0KGgo"));
  EXPECT_EQ((*image)["mimeType"], "image/png");
  EXPECT_EQ((*image)["ok"], true);

  testsupport::TempDir caller;
  const fs::path was = fs::current_path();
  // The working directory belongs to the whole process, so it is changed for this one command
  // only.
  fs::current_path(caller.path());
  auto written = run("browser.screenshot", Json{{"output", "shot.png"}});
  // Restored before any assertion can leave the test; otherwise later tests would run in a
  // directory that goes away with caller.
  fs::current_path(was);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::exists(caller / "shot.png"));
  // The message names the file where the caller asked for it, whole.
  EXPECT_NE((*written)["message"].get<std::string>().find("](" + (caller.path() / "shot.png").string() + ")"),
            std::string::npos)
      << written->dump();
  std::ifstream png(caller / "shot.png", std::ios::binary);
  // Starts as four zero bytes, so a missing or shorter file fails the comparison below.
  std::string head(4, '\0');
  png.read(head.data(), 4);
  // The first four bytes of a PNG file. The hex escape ends at P, which is not a hex digit.
  EXPECT_EQ(head, "\x89PNG");
  auto session = pw_cli::runtime_session(browser_->browser_ws());
  ASSERT_TRUE(session);
  testsupport::block_on(pw_cli::end_session(runner, *session));
}

// The snapshot is the one the tool wrote, whatever the page's title holds.
TEST_F(RealTool, APageTitleNeverStandsForTheSnapshot) {
  ASSERT_TRUE(browser_->ok()) << browser_->error();
  ASSERT_TRUE(run("browser.navigate", Json{{"url", url("/titled.html")}}));
  auto read = run("browser.snapshot", Json::object());
  ASSERT_TRUE(read) << read.error();
  const std::string snapshot = (*read)["snapshot"].get<std::string>();
  // The title carries a fenced block with a button "Fake" of its own. Finding "Real" shows that
  // the text was taken from the page's content.
  EXPECT_NE(snapshot.find("button \"Real\""), std::string::npos) << snapshot;
  // e99 occurs only in the title, so even a snapshot holding both texts would fail here.
  EXPECT_EQ(snapshot.find("e99"), std::string::npos) << snapshot;
  auto session = pw_cli::runtime_session(browser_->browser_ws());
  ASSERT_TRUE(session);
  testsupport::block_on(pw_cli::end_session(runner, *session));
}

// Navigation opens web pages only: local files, data, script and browser pages are
// refused before the tool runs, for the verbs and the agent alike.
TEST_F(RealTool, NavigationOpensWebPagesOnly) {
  ASSERT_TRUE(browser_->ok()) << browser_->error();
  // Gives the browser a known page, so the checks after the loop can tell whether a refused target
  // moved it.
  ASSERT_TRUE(run("browser.navigate", Json{{"url", url("/index.html")}}));
  const fs::path secret = home_->path() / "secret.txt";
  // The file really exists, so the refusal of its path cannot be mistaken for a file that was not
  // found.
  std::ofstream(secret) << "refresh-token";
  // The javascript: target would change the title to js, which the title check after the loop
  // would show. The view-source: target wraps an address that is allowed by itself, so the scheme
  // at the very start must decide.
  for (const std::string& target : {"file://" + secret.string(), secret.string(), std::string("data:text/html,<p>x</p>"),
                                   std::string("javascript:document.title='js'"), std::string("chrome://version"),
                                   std::string("about:blank"), std::string("view-source:") + url("/index.html"),
                                   std::string("--version"), std::string("")}) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"browser.goto", Json{{"url", target}}},
             {"browser.navigate", Json{{"url", target}}},
             {"browser.tab", Json{{"op", "new"}, {"target", target}}}}) {
      if (name == "browser.tab" && target.empty()) continue;  // a blank tab
      auto refused = run(name, args);
      ASSERT_FALSE(refused) << name << " " << target << " gave " << refused->dump();
      // The whole message must match, with the target as it was given. That ties the refusal to
      // the address check, not to some error from the browser or the tool.
      EXPECT_EQ(refused.error().message, fmt::format(pw_verbs::kNotWebUrl, target)) << name;
    }
  }
  EXPECT_EQ(eventually("location.pathname", "/index.html"), "/index.html");
  EXPECT_EQ(eventually("document.title", "Fixture"), "Fixture");
  // Web pages open, whatever the letter case of the scheme.
  std::string upper = url("/second.html");
  // Replaces the four letters of http and leaves the rest of the address as it was.
  upper.replace(0, 4, "HTTP");
  auto opened = run("browser.goto", Json{{"url", upper}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(eventually("document.title", "Second"), "Second");
  auto session = pw_cli::runtime_session(browser_->browser_ws());
  ASSERT_TRUE(session);
  testsupport::block_on(pw_cli::end_session(runner, *session));
}

}  // namespace
}  // namespace vorlix::playwright_runner
