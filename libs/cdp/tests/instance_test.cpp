/*
 * Drives capture, endpoint checks, process proof, page lookup and id parsing of a browser instance
 * against a scripted local DevTools server, with no real browser involved. Tests of a live
 * instance build a FakeBrowser, capture over HTTP from /json/version, then make calls that reach
 * the fake's WebSocket handler, and compare values or exact error texts. Order matters: verify
 * does more once verify_process has proven a pid, so tests prove first and change the fake's
 * answers afterwards. Endpoint tests use the bare server, and the tables hold one row per rule.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support.h"
#include "vorlix/cdp/instance.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;
using testsupport::HttpAnswer;

// Shared by the fake's reported path and the endpoints built by hand, so results can be compared
// as whole strings.
constexpr std::string_view kUuid = "0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b";

// Long enough for a fake that answers on a loaded machine; the one hang it meets costs
// this much.
HttpClient quick_http() { return HttpClient{.probe_limit = 3s}; }

// The endpoint goes in as given, so a malformed URL comes out of the JSON parser unchanged and it
// is the URL check that has to refuse it.
std::string version_body(const std::string& ws) {
  return Json{{"Browser", "Fake/1"}, {"webSocketDebuggerUrl", ws}}.dump();
}

// A fake browser: /json/version names its own browser path; its process list and
// targets are the test's.
struct FakeBrowser {
  // Must stay declared before ws: members are initialised in declaration order, and the
  // initialiser of ws calls fake.
  FakeDevtools fake;
  std::string ws = fake.ws("/devtools/browser/" + std::string(kUuid));

  // By default there is one browser process, 4242, beside a renderer, 4300, so a proof of 4242
  // succeeds until a test calls serve again with another list.
  FakeBrowser() {
    fake.on_http("/json/version", {200, version_body(ws)});
    serve(Json::array({{{"id", 4242}, {"type", "browser"}}, {{"id", 4300}, {"type", "renderer"}}}),
          Json::array({{{"targetId", "ABC-123"}, {"type", "page"}}}));
  }

  // A null process list answers SystemInfo.getProcessInfo with an empty object.
  void serve(Json process_info, Json target_infos) {
    // Both lists are captured by copy because the handler runs after serve has returned. A second
    // call to serve installs a new handler, which is how a test changes the process list under an
    // instance it already holds.
    fake.on_message([process_info, target_infos](const std::string&, const Json& request) {
      if (request.at("method") == "SystemInfo.getProcessInfo") {
        return std::vector{
            reply(request, process_info.is_null() ? Json::object() : Json{{"processInfo", process_info}})};
      }
      if (request.at("method") == "Target.getTargets")
        return std::vector{reply(request, {{"targetInfos", target_infos}})};
      // Echoing the id lets the caller match this error to its request, so an unexpected method
      // fails at once instead of waiting for a reply.
      return std::vector{Send::json({{"id", request.at("id")}, {"error", {{"message", "unknown"}}}})};
    });
  }

  // Throws instead of using ASSERT, which needs a function returning void; gtest reports the
  // exception as a failure of the calling test.
  BrowserInstance capture() {
    auto instance = run(BrowserInstance::capture(blocking(), quick_http(), fake.address()));
    if (!instance) throw std::runtime_error("capture failed: " + error_of(instance));
    return std::move(*instance);
  }
};

TEST(Capture, KeepsTheBaseAndTheEndpointAsReported) {
  FakeBrowser browser;
  auto instance = browser.capture();
  EXPECT_EQ(instance.http_base(), browser.fake.base());
  EXPECT_EQ(instance.ws_endpoint(), browser.ws);
  // Zero stands for no proven process: capture alone says nothing about the pid.
  EXPECT_EQ(instance.confirmed_pid(), 0u);
  // The whole record is compared, so an extra HTTP request during capture fails here too.
  EXPECT_EQ(browser.fake.http_targets(), std::vector<std::string>{"/json/version"});
}

TEST(Endpoint, AcceptsOnlyTheBrowserOfTheSamePort) {
  FakeDevtools fake;
  // Host and port together, while p is the port alone. The localhost row uses the same p, so it
  // differs from a good endpoint in the host text only and is still refused.
  const std::string a = fake.address();
  const std::string p = std::to_string(fake.port());
  struct Case {
    std::string name;
    HttpAnswer answer;
    std::string expected;  // the endpoint, or the error
  };
  // A good endpoint, so the 203 and 500 rows differ by status alone: the first passes and the
  // second is not ready, even though its body is fine.
  const std::string ok_ws = "ws://" + a + "/devtools/browser/" + std::string(kUuid);
  // A ws URL without a port means port 80, which is not the fake's, so leaving the port out does
  // not match every port. Dot segments are refused because /devtools/browser/../../json/new starts
  // with the right prefix but resolves to /json/new; %2e%2e is the same trick in escaped form.
  // What follows the prefix has to be one plain, non-empty segment.
  const Case cases[] = {
      {"accepted as written", {200, version_body("ws://" + a + "/devtools/browser/AbC_1")}, "ws://" + a + "/devtools/browser/AbC_1"},
      {"other statuses below 400 go on", {203, version_body(ok_ws)}, ok_ws},
      {"status 400 and above", {500, version_body(ok_ws)}, "浏览器实例未就绪"},
      {"not JSON", {200, "<html>"}, "浏览器实例响应无效"},
      {"no endpoint", {200, R"({"Browser":"x"})"}, "浏览器实例标识缺失"},
      {"endpoint not a string", {200, R"({"webSocketDebuggerUrl":5})"}, "浏览器实例标识缺失"},
      {"a JSON array", {200, "[]"}, "浏览器实例标识缺失"},
      {"does not parse", {200, version_body("ws://[::1/devtools/browser/x")}, "浏览器实例标识无效"},
      {"wss", {200, version_body("wss://" + a + "/devtools/browser/x")}, "浏览器实例标识无效"},
      {"http", {200, version_body("http://" + a + "/devtools/browser/x")}, "浏览器实例标识无效"},
      {"a host name for the numeric address",
       {200, version_body("ws://localhost:" + p + "/devtools/browser/x")},
       "浏览器实例标识无效"},
      {"another port", {200, version_body("ws://127.0.0.1:1/devtools/browser/x")}, "浏览器实例标识无效"},
      {"no port is port 80", {200, version_body("ws://127.0.0.1/devtools/browser/x")}, "浏览器实例标识无效"},
      {"bare browser path", {200, version_body("ws://" + a + "/devtools/browser/")}, "浏览器实例标识无效"},
      {"only repeated browser paths",
       {200, version_body("ws://" + a + "/devtools/browser//devtools/browser/")},
       "浏览器实例标识无效"},
      {"a page path", {200, version_body("ws://" + a + "/devtools/page/x")}, "浏览器实例标识无效"},
      {"a query", {200, version_body("ws://" + a + "/devtools/browser/AbC?x=1")}, "浏览器实例标识无效"},
      {"a fragment", {200, version_body("ws://" + a + "/devtools/browser/AbC#x")}, "浏览器实例标识无效"},
      {"dot segments leading elsewhere",
       {200, version_body("ws://" + a + "/devtools/browser/../../json/new?x")},
       "浏览器实例标识无效"},
      {"an escaped dot segment", {200, version_body("ws://" + a + "/devtools/browser/%2e%2e")}, "浏览器实例标识无效"},
      {"a second segment", {200, version_body("ws://" + a + "/devtools/browser/x/y")}, "浏览器实例标识无效"},
      {"a repeated browser path", {200, version_body("ws://" + a + "/devtools/browser//devtools/browser/x")},
       "浏览器实例标识无效"},
      {"a user part", {200, version_body("ws://u@" + a + "/devtools/browser/x")}, "浏览器实例标识无效"},
  };
  for (const auto& c : cases) {
    fake.on_http("/json/version", c.answer);
    auto got = run(endpoint(blocking(), quick_http(), fake.base()));
    // Success and failure are folded into one string, so a URL accepted by mistake shows up in the
    // failure output.
    EXPECT_EQ(value_or_error(got), c.expected) << c.name;
    // A reply the caller already had is held to the same checks.
    auto had = BrowserInstance::from_version_reply(a, c.answer.status, c.answer.body);
    EXPECT_EQ(had ? had->ws_endpoint() : had.error().message(), c.expected) << c.name;
    // Refused rows hold no instance to look at. For accepted ones, the bare host and port passed
    // in must have become the same base that the HTTP route uses.
    if (had) {
      EXPECT_EQ(had->http_base(), fake.base()) << c.name;
    }
  }
}

TEST(Endpoint, AnUnparsableBaseIsTold) {
  FakeDevtools fake;
  // The zz after the percent sign are not hex digits, so the base cannot be parsed. A good answer
  // waits on that path so that sending the request anyway could not pass for the expected error.
  fake.on_http("/%zz/json/version", {200, version_body(fake.ws("/devtools/browser/x"))});
  EXPECT_EQ(error_of(run(endpoint(blocking(), quick_http(), fake.base() + "/%zz"))), "浏览器地址无效");
}

// Two ways of getting no answer, a server that stays silent and a port from free_port with no
// server started on it, must give the same text as a status of 400 or above. The silent one is
// ended by the 3 s probe limit.
TEST(Endpoint, SilenceAndRefusalAreNotReady) {
  FakeDevtools hanging;
  hanging.on_http("/json/version", HttpAnswer{.hang = true});
  for (const std::string& base :
       std::vector<std::string>{hanging.base(), "http://127.0.0.1:" + std::to_string(testsupport::free_port())}) {
    EXPECT_EQ(error_of(run(endpoint(blocking(), quick_http(), base))), "浏览器实例未就绪") << base;
  }
}

// Bodies past the cap end the request as soon as they are announced or arrive; a
// long probe limit here leaves a hang to the test's own deadline.
TEST(Endpoint, BodiesOverTheCapAreRefusedAtOnce) {
  FakeDevtools fake;
  const std::string ws = fake.ws("/devtools/browser/" + std::string(kUuid));
  // 64 KiB sent 192 times makes 12 MiB, past the 8 MiB cap, without building a string of that size
  // here.
  const std::string filler(64 * 1024, ' ');
  struct Case {
    std::string_view name;
    HttpAnswer answer;
    std::string_view expected;
  };
  // The first row sends a single byte, so the announced length alone has to cause the refusal. Its
  // value, 2147483648, does not fit a signed 32-bit integer, hence the 64-bit shift. The last row
  // is valid JSON followed by 7 MiB of blanks, which JSON permits, so a large body under the cap
  // still yields the endpoint.
  const Case cases[] = {
      {"2 GiB announced", HttpAnswer{.body = "{", .repeat = 1, .announced_length = std::uint64_t{2} << 30},
       "浏览器实例响应超过大小上限（8 MiB）"},
      {"12 MiB without a length", HttpAnswer{.body = filler, .repeat = 192}, "浏览器实例响应超过大小上限（8 MiB）"},
      {"7 MiB of a real reply", HttpAnswer{.body = version_body(ws) + std::string(7 << 20, ' ')}, ws},
  };
  for (const auto& c : cases) {
    fake.on_http("/json/version", c.answer);
    auto got = run(endpoint(blocking(), HttpClient{.probe_limit = 60s}, fake.base()));
    EXPECT_EQ(value_or_error(got), c.expected) << c.name;
  }
  // A reply the caller already had, past the cap or just under it.
  auto over = BrowserInstance::from_version_reply(fake.address(), 200, version_body(ws) + std::string(8 << 20, ' '));
  // The 8 << 20 blanks fill the cap by themselves and the JSON in front takes the body over it.
  // Without a size check this body would parse and give an endpoint, so the error proves that the
  // check ran.
  EXPECT_EQ(over ? over->ws_endpoint() : over.error().message(), "浏览器实例响应超过大小上限（8 MiB）");
  auto under = BrowserInstance::from_version_reply(fake.address(), 200, version_body(ws) + std::string(7 << 20, ' '));
  EXPECT_EQ(under ? under->ws_endpoint() : under.error().message(), ws);
}

TEST(VerifyProcess, ProvesTheSingleBrowserProcessAndSharesTheProof) {
  FakeBrowser browser;
  auto instance = browser.capture();
  // Cloned before the proof, so finding 4242 in the copy shows that clones share the proven pid
  // rather than keep a snapshot of it.
  auto copy = instance.clone();
  auto proven = run(instance.verify_process(blocking(), 4242, quick()));
  ASSERT_TRUE(proven) << error_of(proven);
  EXPECT_EQ(copy.confirmed_pid(), 4242u);
  // Comparing parsed values ignores key order and blanks, but the empty params object still has to
  // be sent.
  EXPECT_EQ(Json::parse(browser.fake.received().back()),
            Json::parse(R"({"id":1,"method":"SystemInfo.getProcessInfo","params":{}})"));
}

TEST(VerifyProcess, RefusesAnythingButExactlyOneBrowserWithThePid) {
  struct Case {
    std::string_view name;
    std::string_view process_info;
    std::string_view error;
  };
  // Expected when a list was received but does not prove the pid. An answer without an array gets
  // the other text, which says that ownership could not be confirmed.
  constexpr std::string_view kForeign = "浏览器调试端口属于其他进程，已停止账号启动";
  // Type matters as well as value: 4242.0 is a JSON float and "4242" is text, so neither counts as
  // the pid. The row with two browsers contains the right one and still fails, because the match
  // has to be the only browser in the list.
  const Case cases[] = {
      {"another pid", R"([{"id":999,"type":"browser"}])", kForeign},
      {"two browsers, one of them right", R"([{"id":4242,"type":"browser"},{"id":5,"type":"browser"}])", kForeign},
      {"no browser", R"([{"id":4242,"type":"renderer"}])", kForeign},
      {"empty list", "[]", kForeign},
      {"fractional id", R"([{"id":4242.0,"type":"browser"}])", kForeign},
      {"negative id", R"([{"id":-4242,"type":"browser"}])", kForeign},
      {"id missing", R"([{"type":"browser"}])", kForeign},
      {"id as text", R"([{"id":"4242","type":"browser"}])", kForeign},
      {"no list", "null", "无法确认浏览器进程归属"},
      {"an object for a list", R"({"id":4242,"type":"browser"})", "无法确认浏览器进程归属"},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    browser.serve(Json::parse(c.process_info), Json::array());
    auto instance = browser.capture();
    EXPECT_EQ(error_of(run(instance.verify_process(blocking(), 4242, quick()))), c.error) << c.name;
    // A refused proof has to leave the pid at zero, since verify behaves differently once one is
    // proven.
    EXPECT_EQ(instance.confirmed_pid(), 0u) << c.name;
  }
}

// Polls because the close frame may reach the fake after the client's call has returned. It gives
// up after 10 s, and the last check reads the flag again, so a frame arriving during the final
// sleep still counts.
void expect_close_frame(const FakeDevtools& fake) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fake.saw_close_frame() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fake.saw_close_frame());
}

TEST(VerifyProcess, AFailedCallStillClosesTheConnection) {
  FakeBrowser browser;
  // Replaces the default handler, so the connection is made normally and only the call on it
  // fails.
  browser.fake.on_message([](const std::string&, const Json& request) {
    return std::vector{Send::json({{"id", request.at("id")}, {"error", {{"code", -32000}}}})};
  });
  auto instance = browser.capture();
  // The error object has no message field, and the text shows it as raw JSON after the method
  // name.
  EXPECT_EQ(error_of(run(instance.verify_process(blocking(), 4242, quick()))),
            R"(CDP 错误 [SystemInfo.getProcessInfo]: {"code":-32000})");
  expect_close_frame(browser.fake);
}

TEST(Verify, UnprovenNeedsOnlyTheEndpoint) {
  FakeBrowser browser;
  auto instance = browser.capture();
  ASSERT_TRUE(run(instance.verify(blocking(), quick_http(), quick())));
  // With no proven pid, verify compares the endpoint over HTTP and has no reason to open a
  // WebSocket.
  EXPECT_TRUE(browser.fake.upgrade_targets().empty());
}

TEST(Verify, AnotherEndpointMeansAnotherBrowser) {
  FakeBrowser browser;
  auto instance = browser.capture();
  ASSERT_TRUE(run(instance.verify_process(blocking(), 4242, quick())));
  // Taken after the proof, which needed a connection of its own, so the later comparison shows
  // only what verify adds.
  const auto connections = browser.fake.upgrade_targets();
  // Same host and port with another id, as after a restart on the same port. This endpoint is
  // valid in itself, so the refusal can come only from comparing it with the captured one.
  browser.fake.on_http("/json/version", {200, version_body(browser.fake.ws("/devtools/browser/other"))});
  EXPECT_EQ(error_of(run(instance.verify(blocking(), quick_http(), quick()))), "浏览器实例已更换，请重新启动该账号浏览器");
  EXPECT_EQ(browser.fake.upgrade_targets(), connections);  // no DevTools connection was made
}

TEST(Verify, AProvenPidIsProvenAgain) {
  FakeBrowser browser;
  auto instance = browser.capture();
  ASSERT_TRUE(run(instance.verify_process(blocking(), 4242, quick())));
  auto copy = instance.clone();
  ASSERT_TRUE(run(copy.verify(blocking(), quick_http(), quick())));
  // The endpoint stays the same and only the browser's pid changes, from 4242 to 7, so nothing but
  // a repeated process proof can notice.
  browser.serve(Json::array({{{"id", 7}, {"type", "browser"}}}), Json::array());
  EXPECT_EQ(error_of(run(copy.verify(blocking(), quick_http(), quick()))), "浏览器调试端口属于其他进程，已停止账号启动");
  EXPECT_EQ(instance.confirmed_pid(), 4242u);  // a failed proof changes nothing
}

TEST(PageWs, TheFirstPageByTypeAlone) {
  struct Case {
    std::string_view name;
    std::string_view targets;
    std::string expected;  // the page id, or the error
  };
  const Case cases[] = {
      {"first page",
       R"([{"targetId":"SW","type":"service_worker"},{"targetId":"P-1","type":"page","url":"devtools://x"},
                         {"targetId":"P2","type":"page"}])",
       "P-1"},
      {"workers and background pages only",
       R"([{"targetId":"SW","type":"service_worker"},{"targetId":"BG","type":"background_page"}])",
       "浏览器页面尚未就绪"},
      {"no list", R"({"targetId":"P","type":"page"})", "浏览器页面尚未就绪"},
      {"id not a string", R"([{"targetId":5,"type":"page"},{"targetId":"P","type":"page"}])", "浏览器页面尚未就绪"},
      {"underscore", R"([{"targetId":"A_B","type":"page"}])", "浏览器页面标识无效"},
      {"empty id", R"([{"targetId":"","type":"page"}])", "浏览器页面标识无效"},
      {"slash", R"([{"targetId":"A/../B","type":"page"}])", "浏览器页面标识无效"},
  };
  for (const auto& c : cases) {
    FakeBrowser browser;
    browser.serve(Json::array(), Json::parse(c.targets));
    auto instance = browser.capture();
    auto got = run(instance.page_ws(blocking(), quick()));
    // Error texts in this table start with the same word and the page id does not, so one column
    // serves both. The id becomes a full URL only here, because each row has its own fake and
    // port.
    const std::string expected = c.expected.starts_with("浏览器")
                                     ? c.expected
                                     : "ws://" + browser.fake.address() + "/devtools/page/" + c.expected;
    EXPECT_EQ(value_or_error(got), expected) << c.name;
  }
}

TEST(InstanceId, TheUuidAfterTheBrowserPath) {
  struct Case {
    std::string_view endpoint;
    std::optional<std::string_view> id;
  };
  // The id is whatever follows the last browser path, as the row with two of them shows, or the
  // whole text when there is none. It comes back as written, keeping case, braces and the urn
  // prefix. One digit too few in the last group, or an extra g, makes it invalid.
  const Case cases[] = {
      {"ws://127.0.0.1:9100/devtools/browser/0B6E1F3A-5C1D-4E2F-8A9B-0C1D2E3F4A5B",
       "0B6E1F3A-5C1D-4E2F-8A9B-0C1D2E3F4A5B"},
      {"ws://h/devtools/browser/x/devtools/browser/0b6e1f3a5c1d4e2f8a9b0c1d2e3f4a5b",
       "0b6e1f3a5c1d4e2f8a9b0c1d2e3f4a5b"},
      {"ws://h/devtools/browser/{0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b}", "{0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b}"},
      {"ws://h/devtools/browser/urn:uuid:0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b",
       "urn:uuid:0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b"},
      {"0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b", "0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b"},
      {"ws://h/devtools/browser/not-a-uuid", std::nullopt},
      {"ws://h/devtools/browser/0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5", std::nullopt},
      {"ws://h/devtools/browser/0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5bg", std::nullopt},
      {"ws://h/devtools/browser/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Built directly rather than captured, because the constructor takes these endpoints without
    // the checks that capture applies.
    BrowserInstance instance("http://h", std::string(c.endpoint));
    auto id = instance.instance_id();
    if (c.id) {
      // ASSERT stops the test here, so the next line never dereferences a failed result.
      ASSERT_TRUE(id) << c.endpoint;
      EXPECT_EQ(*id, *c.id);
    } else {
      EXPECT_EQ(error_of(id), "浏览器实例 UUID 无效") << c.endpoint;
    }
  }
}

}  // namespace
}  // namespace vorlix::cdp
