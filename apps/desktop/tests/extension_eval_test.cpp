/*
 * Tests running a JavaScript expression inside a browser extension over the DevTools protocol. The
 * path under test fetches the target list from /json, picks one target, opens its
 * webSocketDebuggerUrl and sends one Runtime.evaluate, whose reply becomes a JSON value or an
 * error text. FakeBrowser plays both the listing and the socket, so a case sets them up before it
 * calls evaluate(), which blocks until the result is there. Limits are passed per call, so a case
 * can shorten just the one it waits for. The last test repeats the path in a real Chromium,
 * directly and through the command dispatcher.
 */
#include "account_services.h"
#include "extension_eval.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "commands.h"
#include "command_caller.h"
#include "vorlix/http/client.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_devtools.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testsupport::FakeDevtools;
using testsupport::HttpAnswer;
using testsupport::Send;

// The lookup and reply limits, and every limit of the socket.
ExtensionEvalLimits limits_of(std::chrono::milliseconds request, std::chrono::milliseconds socket) {
  ExtensionEvalLimits limits;
  limits.lookup = request;
  limits.reply = request;
  limits.socket.connect = socket;
  limits.socket.send = socket;
  limits.socket.close = socket;
  return limits;
}

// For the cases that wait for a limit to pass.
ExtensionEvalLimits quick() { return limits_of(300ms, 500ms); }

// For every other case: the fake answers at once, but on a loaded machine "at once" may
// take seconds.
ExtensionEvalLimits patient() { return limits_of(60s, 60s); }

// Patient, but for the one limit a case waits to pass.
ExtensionEvalLimits patient_but(const std::function<void(ExtensionEvalLimits&)>& shorten) {
  // Works on a copy, so each case has its own limits. With lookup cut to 300ms the other four stay
  // at 60s, and a quick timeout in that case can come from the lookup alone.
  auto limits = patient();
  shorten(limits);
  return limits;
}

Result<Json> evaluate(std::uint16_t port, std::optional<std::string> extension_id, std::string expression,
                      ExtensionEvalLimits limits = patient()) {
  return testsupport::block_on(evaluate_in_extension(testsupport::run_time().blocking, port, std::move(extension_id),
                                                     std::move(expression), limits));
}

// Both outcomes as one string. A value is dumped as JSON, so a string comes back with its quotes
// and null as null; an error is its bare message.
std::string answer_of(const Result<Json>& result) { return result ? result->dump() : result.error().message; }

// A fake browser whose /json lists `targets`; every target's WebSocket answers with `script`.
struct FakeBrowser {
  FakeDevtools fake;
  std::uint16_t port() const { return static_cast<std::uint16_t>(fake.port()); }

  // The path becomes part of the WebSocket URL, so the path asked for at the upgrade tells which
  // target was picked.
  Json target(std::string_view type, std::string_view url, std::string_view path) const {
    return {{"type", type}, {"url", url}, {"webSocketDebuggerUrl", fake.ws(std::string(path))}};
  }
  void list(const Json& targets) { fake.on_http("/json", {200, targets.dump()}); }
  void answer(Json result) {
    // Captures result by value, since the handler is called after answer() has returned. The
    // request's id is echoed because replies are matched by it.
    fake.on_message([result](const std::string&, const Json& request) {
      return std::vector{Send::json({{"id", request.at("id")}, {"result", result}})};
    });
  }
};

TEST(ExtensionEval, ChoosesTheExtensionsWorkerThenItsPages) {
  struct Case {
    std::string_view name;
    std::optional<std::string> extension_id;
    std::vector<std::array<std::string_view, 3>> targets;  // type, url, path
    std::string expected;                                  // the path evaluated in, or the error
  };
  const Case cases[] = {
      {"another extension's worker is skipped",
       "abc",
       {{"service_worker", "chrome-extension://zzz/sw.js", "/zzz"},
        {"service_worker", "chrome-extension://abc/sw.js", "/abc"}},
       "/abc"},
      {"without an id the first worker, a web site's too",
       std::nullopt,
       {{"page", "https://a/", "/page"},
        {"service_worker", "https://a/sw.js", "/site"},
        {"service_worker", "chrome-extension://abc/sw.js", "/abc"}},
       "/site"},
      {"an empty id matches every url",
       "",
       {{"page", "chrome-extension://abc/p.html", "/p"}, {"service_worker", "https://a/sw.js", "/site"}},
       "/site"},
      {"no worker: an open page of the extension",
       "abc",
       {{"page", "https://abc.example/", "/web"},
        {"background_page", "chrome-extension://zzz/bg.html", "/zzz"},
        {"page", "chrome-extension://abc/options.html", "/options"}},
       "/options"},
      {"no worker, no id: any extension page",
       std::nullopt,
       {{"page", "about:blank", "/blank"}, {"other", "chrome-extension://q/popup.html", "/popup"}},
       "/popup"},
      {"nothing with the id",
       "abc",
       {{"service_worker", "chrome-extension://zzz/sw.js", "/zzz"}},
       "未找到 Extension target（extensionId=Some(\"abc\")）。请确认 Extension 已安装并在运行"},
      {"nothing at all",
       std::nullopt,
       {{"page", "about:blank", "/blank"}},
       "未找到 Extension target（extensionId=None）。请确认 Extension 已安装并在运行"},
      {"the id in debug form",
       "a\"b\\c\n",
       {},
       "未找到 Extension target（extensionId=Some(\"a\\\"b\\\\c\\n\")）。请确认 Extension 已安装并在运行"},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    Json targets = Json::array();
    for (const auto& [type, url, path] : c.targets) targets.push_back(browser.target(type, url, path));
    browser.list(targets);
    browser.answer({{"result", {{"type", "string"}, {"value", "evaluated"}}}});
    auto got = evaluate(browser.port(), c.extension_id, "chrome.runtime.id");
    if (c.expected.starts_with("/")) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      // Equal to a list of one: the right target was opened and no other was tried first.
      EXPECT_EQ(browser.fake.upgrade_targets(), std::vector<std::string>{c.expected}) << c.name;
    } else {
      EXPECT_EQ(answer_of(got), c.expected) << c.name;
    }
  }
}

TEST(ExtensionEval, SendsOneEvaluateWithIdOneAndNoTimeLimitForTheBrowser) {
  FakeBrowser browser;
  browser.list(Json::array({browser.target("service_worker", "chrome-extension://abc/sw.js", "/sw")}));
  browser.answer({{"result", {{"type", "number"}, {"value", 2}}}});
  ASSERT_TRUE(evaluate(browser.port(), "abc", "1 + 1"));
  // The whole list of received frames is compared as text, so a second request or an added timeout
  // field would fail. awaitPromise has the browser wait for a promise to settle, returnByValue has
  // it send the value itself instead of a handle.
  EXPECT_EQ(
      browser.fake.received(),
      std::vector<std::string>{
          R"({"id":1,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"1 + 1","returnByValue":true}})"});
}

TEST(ExtensionEval, ReadsTheValueOfTheReply) {
  struct Case {
    std::string_view name;
    std::vector<std::string> frames;  // sent in answer to the request
    std::string expected;
  };
  // The presence of the value field decides: null has one and comes back as null, undefined has
  // none and gives {"ok":true}, as do replies without a result. exceptionDetails and error win
  // over a result beside them. In the last case an event, id 2, the string "1" and a frame that is
  // not JSON are skipped until the number 1 arrives.
  const Case cases[] = {
      {"a value", {R"({"id":1,"result":{"result":{"type":"number","value":3}}})"}, "3"},
      {"null is a value", {R"({"id":1,"result":{"result":{"type":"object","subtype":"null","value":null}}})"}, "null"},
      {"undefined has none", {R"({"id":1,"result":{"result":{"type":"undefined"}}})"}, R"({"ok":true})"},
      {"no inner result", {R"({"id":1,"result":{}})"}, R"({"ok":true})"},
      {"no result", {R"({"id":1})"}, R"({"ok":true})"},
      {"a thrown script fails",
       {R"({"id":1,"result":{"result":{"type":"object","className":"Error"},"exceptionDetails":{"text":"Uncaught","exceptionId":1}}})"},
       R"(JS 执行异常: {"exceptionId":1,"text":"Uncaught"})"},
      {"an error reply",
       {R"({"id":1,"error":{"message":"gone","code":-32000},"result":{}})"},
       R"(CDP 执行错误: {"code":-32000,"message":"gone"})"},
      {"events and other ids first",
       {R"({"method":"Runtime.consoleAPICalled","params":{}})", R"({"id":2,"result":{"result":{"value":"no"}}})",
        R"({"id":"1","result":{"result":{"value":"no"}}})", "not json",
        R"({"id":1,"result":{"result":{"value":"yes"}}})"},
       R"("yes")"},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    browser.list(Json::array({browser.target("service_worker", "chrome-extension://abc/sw.js", "/sw")}));
    const auto frames = c.frames;
    browser.fake.on_message([frames](const std::string&, const Json&) {
      std::vector<Send> sends;
      for (const auto& frame : frames) sends.push_back(Send::text(frame));
      return sends;
    });
    EXPECT_EQ(answer_of(evaluate(browser.port(), "abc", "x")), c.expected) << c.name;
  }
}

TEST(ExtensionEval, LookupAndSocketFailures) {
  // Only prefixes are compared because the rest of a text may hold the port or the wording of a
  // library. limits comes last so that a case can leave it out.
  struct Case {
    std::string name;
    std::function<void(FakeBrowser&)> setup;
    std::string expected_prefix;
    ExtensionEvalLimits limits = patient();
  };
  const Case cases[] = {
      {"a listing that is an object",
       [](FakeBrowser& b) {
         // Valid JSON of the wrong shape, which has its own error, apart from the parse failure in
         // the next case.
         b.fake.on_http("/json", {200, R"({"type":"page"})"});
       },
       "CDP targets 格式错误"},
      {"a listing that is no JSON",
       [](FakeBrowser& b) {
         b.fake.on_http("/json", {200, "<html>"});
       },
       "CDP targets 解析失败: "},
      {"a lookup that never answers", [](FakeBrowser& b) { b.fake.on_http("/json", HttpAnswer{.hang = true}); },
       "CDP 连接失败（端口 ", patient_but([](auto& l) { l.lookup = 300ms; })},
      {"a target without its url",
       [](FakeBrowser& b) {
         // Type and URL are enough for the target to be chosen; the missing address is noticed
         // only afterwards.
         b.list(Json::array({{{"type", "service_worker"}, {"url", "chrome-extension://abc/sw.js"}}}));
       },
       "target 缺少 webSocketDebuggerUrl"},
      {"a handshake that never comes",
       [](FakeBrowser& b) {
         b.list(Json::array({b.target("service_worker", "chrome-extension://abc/sw.js", "/sw")}));
         // The connect limit covers the WebSocket handshake too: it is the one shortened to 500ms.
         b.fake.stall_handshake();
       },
       "CDP WebSocket 连接失败: ", patient_but([](auto& l) { l.socket.connect = 500ms; })},
      {"the connection ends before the reply",
       [](FakeBrowser& b) {
         b.list(Json::array({b.target("service_worker", "chrome-extension://abc/sw.js", "/sw")}));
         b.fake.on_message([](const std::string&, const Json&) { return std::vector{Send::drop()}; });
       },
       "CDP 连接关闭，未收到响应"},
      {"the browser closes before the reply",
       [](FakeBrowser& b) {
         b.list(Json::array({b.target("service_worker", "chrome-extension://abc/sw.js", "/sw")}));
         b.fake.on_message([](const std::string&, const Json&) { return std::vector{Send::close()}; });
       },
       "CDP 连接关闭，未收到响应"},
      {"no reply in time",
       [](FakeBrowser& b) { b.list(Json::array({b.target("service_worker", "chrome-extension://abc/sw.js", "/sw")})); },
       "CDP evaluate 超时（10s）", patient_but([](auto& l) { l.reply = 300ms; })},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    c.setup(browser);
    auto got = evaluate(browser.port(), "abc", "x", c.limits);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(c.expected_prefix)) << c.name << ": " << got.error().message;
  }
  // A port where nothing listens, so the lookup is refused without waiting for a limit. The text
  // names the port.
  const int closed = testsupport::free_port();
  auto refused = evaluate(static_cast<std::uint16_t>(closed), std::nullopt, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("CDP 连接失败（端口 " + std::to_string(closed) + "）: "))
      << refused.error().message;
}

// A tiny MV3 extension whose service worker keeps a value to read back.
class Extension {
 public:
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before a browser reads them. The object owns the directory and therefore has to be declared
  // before the browser that loads it.
  Extension() {
    std::ofstream(dir_.path() / "manifest.json")
        << R"({"manifest_version":3,"name":"vorlix test","version":"1.0","background":{"service_worker":"sw.js"}})";
    std::ofstream(dir_.path() / "sw.js") << "self.answer = 41;\n";
  }
  std::string path() const { return dir_.path().string(); }

 private:
  testsupport::TempDir dir_;
};

// Waits until the browser lists the extension's worker; its id is in the worker's URL.
std::optional<std::string> extension_id_of(const testsupport::Chromium& browser) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // At most 2s and 8 MiB (8 << 20 = 8,388,608 bytes) per try. A failed request or an unreadable
    // listing is no error here: the loop tries again until the deadline.
    http::Request request{.timeout = 2s, .max_body = http::BodyCap{8 << 20}};
    request.url = browser.base() + "/json";
    if (auto response = http::send(request)) {
      auto targets = json::parse(response->body);
      if (targets && targets->is_array()) {
        for (const auto& entry : *targets) {
          const std::string url = entry.value("url", "");
          if (entry.value("type", "") == "service_worker" && url.starts_with("chrome-extension://")) {
            return url.substr(19, url.find('/', 19) - 19);
          }
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

using testing::Answer;

// Calls the command through the dispatcher, as the page does.
Answer call_command(const Json& payload) {
  testing::Caller caller({}, {.pools = {.io = 2, .blocking = 2}});
  return caller.answer("cdp_evaluate_in_extension", payload);
}

// One browser with the extension for every case: starting it is the slow part.
TEST(ExtensionEval, InARealExtensionServiceWorker) {
  Extension extension;
  testsupport::Chromium browser({"--load-extension=" + extension.path()});
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto id = extension_id_of(browser);
  ASSERT_TRUE(id) << "the extension's service worker did not appear";
  const auto port = static_cast<std::uint16_t>(browser.port());
  // The worker is listed before its script has run: wait for the script's value.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Until the script has run self.answer is undefined, which reads as {"ok":true} and not 41. If
  // the deadline passes the loop just ends, and the cases below report the difference.
  while (answer_of(evaluate(port, *id, "self.answer", ExtensionEvalLimits{})) != "41" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }

  struct Case {
    std::string_view name;
    std::optional<std::string> extension_id;
    std::string expression;
    std::string expected;  // JSON of the value, or the start of the error
  };
  // The promise settles after 10ms and comes back as the value it resolved to; a rejected one
  // fails like a throw. The 32-letter id is expected to match no target.
  const Case cases[] = {
      {"the worker's own state", *id, "self.answer + 1", "42"},
      {"the extension's id", *id, "chrome.runtime.id", Json(*id).dump()},
      {"without an id", std::nullopt, "self.answer", "41"},
      {"a promise", *id, "new Promise(r => setTimeout(() => r({v: [1, 2]}), 10))", R"({"v":[1,2]})"},
      {"null", *id, "null", "null"},
      {"undefined", *id, "undefined", R"({"ok":true})"},
      {"a throw is a failure", *id, "(() => { throw new Error('boom'); })()", "JS 执行异常: {"},
      {"a rejected promise is a failure", *id, "Promise.reject(new Error('no'))", "JS 执行异常: {"},
      {"another extension", "abcdefghijklmnopabcdefghijklmnop", "1",
       "未找到 Extension target（extensionId=Some(\"abcdefghijklmnopabcdefghijklmnop\")）。请确认 Extension "
       "已安装并在运行"},
  };
  for (const auto& c : cases) {
    auto got = evaluate(port, c.extension_id, c.expression, ExtensionEvalLimits{});
    // Comparing the start is enough for the exceptions: what follows the opening brace is the
    // browser's own detail.
    EXPECT_TRUE(answer_of(got).starts_with(c.expected)) << c.name << ": " << answer_of(got);
  }

  // The promise needs 3000ms and quick() waits 300ms for the reply. The text says 10s all the
  // same: it does not follow the limit passed in.
  auto slow = evaluate(port, *id, "new Promise(r => setTimeout(r, 3000))", quick());
  EXPECT_EQ(answer_of(slow), "CDP evaluate 超时（10s）");

  auto answer = call_command({{"cdpPort", port}, {"extensionId", *id}, {"expression", "self.answer * 2"}});
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, 82);
  // With extensionId left out the first worker listed is taken; reading a property of null throws
  // there.
  auto thrown = call_command({{"cdpPort", port}, {"expression", "null.x"}});
  EXPECT_FALSE(thrown.ok);
  EXPECT_TRUE(thrown.value.get<std::string>().starts_with("JS 执行异常: ")) << thrown.value.dump();
}

}  // namespace
}  // namespace vorlix::desktop
