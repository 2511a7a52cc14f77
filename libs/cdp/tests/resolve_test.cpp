/*
 * Checks how an address given by a caller becomes the WebSocket URL of one page, and how the /json
 * listing behind it is fetched and judged. An endpoint that already names a target is returned
 * without a lookup; another is reduced to host and port, its listing is fetched, a page is chosen,
 * and that page's URL must lead back to the address asked. Tests put a listing on a fake DevTools
 * server, then compare the URL, the error kind or the error text. Where no request may be made,
 * they check that the fake recorded none.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;
using testsupport::HttpAnswer;

// Without ws the key is left out rather than set to null, which gives a page that lacks its URL.
// The type is fixed, so entries of other types are written out by hand.
std::string page(std::string_view id, std::string_view url, std::optional<std::string> ws = std::nullopt) {
  Json entry = {{"id", id}, {"type", "page"}, {"url", url}};
  if (ws) entry["webSocketDebuggerUrl"] = *ws;
  return entry.dump();
}

TEST(ResolveCdpWsUrl, TextsNamingATargetAreTakenAsTheyAre) {
  FakeDevtools fake;
  // A target path inside the text is enough: the http scheme is not changed to ws, and the junk
  // text comes back as it is although it is no URL.
  for (const std::string& endpoint :
       std::vector<std::string>{fake.ws("/devtools/browser/0b6e1f3a-0000-4000-8000-000000000001"),
                                "http://" + fake.address() + "/devtools/page/ABC", "junk/devtools/page/x"}) {
    auto url = run(resolve_cdp_ws_url(blocking(), endpoint));
    ASSERT_TRUE(url) << endpoint << ": " << error_of(url);
    EXPECT_EQ(*url, endpoint);
  }
  // Two of the three texts point at this fake, so an empty record shows that no lookup was made.
  EXPECT_TRUE(fake.http_targets().empty());
}

TEST(ResolveCdpWsUrl, EveryBaseFormLooksUpJsonOverPlainHttp) {
  FakeDevtools fake;
  fake.on_http("/json", {200, "[" + page("P1", "about:blank", fake.ws("/devtools/page/P1")) + "]"});
  const std::string a = fake.address();
  for (const std::string& endpoint :
       std::vector<std::string>{"http://" + a, a, "ws://" + a + "/json/version", "wss://" + a, "https://" + a + "/x",
                                "ws://ws://http://" + a, "http://" + a + "/"}) {
    fake.on_http("/json", {200, "[" + page("P1", "about:blank", fake.ws("/devtools/page/P1")) + "]"});
    auto url = run(resolve_cdp_ws_url(blocking(), endpoint));
    ASSERT_TRUE(url) << endpoint << ": " << error_of(url);
    EXPECT_EQ(*url, fake.ws("/devtools/page/P1")) << endpoint;
    // The last entry belongs to this turn of the loop, and it has to be /json even where the
    // endpoint named /json/version or /x.
    EXPECT_EQ(fake.http_targets().back(), "/json") << endpoint;
  }
}

TEST(ResolveCdpWsUrl, AnEmptyHostMeansPort9102) {
  // Held in an optional because construction throws when the port cannot be bound. The test needs
  // exactly this port, so it is skipped then rather than failed.
  std::optional<FakeDevtools> fake;
  try {
    fake.emplace(9102);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 9102 is taken on this machine";
  }
  fake->on_http("/json", {200, "[" + page("P", "about:blank", "ws://127.0.0.1:9102/devtools/page/P") + "]"});
  for (const std::string& endpoint : std::vector<std::string>{"", "ws://", "http:///devtools"}) {
    auto url = run(resolve_cdp_ws_url(blocking(), endpoint));
    ASSERT_TRUE(url) << "'" << endpoint << "': " << error_of(url);
    EXPECT_EQ(*url, "ws://127.0.0.1:9102/devtools/page/P");
  }
}

struct Listing {
  std::string_view name;
  int status;
  std::string body;
  std::string expected;  // a ws URL, or the error text
};

TEST(ResolveCdpWsUrl, ChoosesTheFirstPageThatIsNoDevtoolsWindow) {
  FakeDevtools fake;
  // Puts the URLs on the fake's own host and port; otherwise a row would fail the address check
  // whatever page was chosen.
  auto ws = [&](std::string_view id) { return fake.ws("/devtools/page/" + std::string(id)); };
  // The worker carries a URL of its own, so it can be passed over only because of its type.
  const std::string sw = R"({"type":"service_worker","url":"chrome-extension://abc/sw.js","webSocketDebuggerUrl":")" +
                         ws("SW") + R"("})";
  const Listing cases[] = {
      {"devtools window skipped", 200,
       "[" + page("D", "devtools://devtools/inspector.html", ws("D")) + "," + sw + "," + page("P", "https://a/", ws("P")) +
           "]",
       ws("P")},
      {"only a devtools window: taken", 200, "[" + sw + "," + page("D", "devtools://x", ws("D")) + "]", ws("D")},
      {"first of two pages", 200, "[" + page("A", "about:blank", ws("A")) + "," + page("B", "about:blank", ws("B")) + "]",
       ws("A")},
      {"a page without url counts as no devtools window", 200,
       R"([{"type":"page","webSocketDebuggerUrl":")" + ws("N") + R"("}])", ws("N")},
      {"the status is not examined", 500, "[" + page("A", "about:blank", ws("A")) + "]", ws("A")},
      {"three service workers", 200, "[" + sw + "," + sw + "," + sw + "]",
       "CDP: 没有找到 page 类型 target（共 3 个 targets）"},
      {"empty listing", 200, "[]", "CDP: 没有找到 page 类型 target（共 0 个 targets）"},
      {"an object is no listing", 200, R"({"type":"page"})", "CDP /json 格式错误"},
      {"an html error page", 200, "<html>busy</html>", "CDP /json response invalid"},
      {"the chosen page lacks its url even if a later one has it", 200,
       "[" + page("A", "about:blank") + "," + page("B", "about:blank", ws("B")) + "]",
       "CDP target 缺少 webSocketDebuggerUrl"},
      {"a url that is no string", 200, R"([{"type":"page","url":"x","webSocketDebuggerUrl":7}])",
       "CDP target 缺少 webSocketDebuggerUrl"},
  };
  for (const auto& c : cases) {
    fake.on_http("/json", {c.status, c.body});
    auto url = run(resolve_cdp_ws_url(blocking(), fake.base()));
    EXPECT_EQ(value_or_error(url), c.expected) << c.name;
  }
}

// What a listing names is connected to only when it leads back to the host and port
// that were asked, as a page target and nothing else.
TEST(ResolveCdpWsUrl, APageUrlElsewhereIsRefused) {
  FakeDevtools fake;
  const std::string p = std::to_string(fake.port());
  // Normally the next port up. For 65535 that would be 65536, which is no port at all and would
  // test a different rule, so 1 is used instead.
  const std::string other_port = std::to_string(fake.port() == 65535 ? 1 : fake.port() + 1);
  struct Case {
    std::string_view name;
    std::string asked;  // the endpoint given
    std::string ws;     // what the listing names
    bool accepted;
  };
  const Case cases[] = {
      {"the same host and port", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/AB12", true},
      {"another loopback address", fake.address(), "ws://127.0.0.2:" + p + "/devtools/page/AB12", false},
      {"a host name", fake.address(), "ws://localhost:" + p + "/devtools/page/AB12", false},
      {"another port", fake.address(), "ws://127.0.0.1:" + other_port + "/devtools/page/AB12", false},
      {"no port is port 80", fake.address(), "ws://127.0.0.1/devtools/page/AB12", false},
      {"wss", fake.address(), "wss://127.0.0.1:" + p + "/devtools/page/AB12", false},
      {"a user part", fake.address(), "ws://u@127.0.0.1:" + p + "/devtools/page/AB12", false},
      {"a browser path", fake.address(), "ws://127.0.0.1:" + p + "/devtools/browser/AB12", false},
      {"dot segments", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/../../json/new", false},
      {"an escaped dot segment", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/%2e%2e", false},
      {"a query", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/AB12?x", false},
      {"a fragment", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/AB12#x", false},
      {"no id", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/", false},
      {"an id with a slash", fake.address(), "ws://127.0.0.1:" + p + "/devtools/page/AB/12", false},
      {"no URL at all", fake.address(), "p", false},
  };
  for (const auto& c : cases) {
    fake.on_http("/json", {200, "[" + page("P", "about:blank", c.ws) + "]"});
    auto url = run(resolve_cdp_ws_url(blocking(), c.asked));
    if (c.accepted) {
      EXPECT_EQ(value_or_error(url), c.ws) << c.name;
      continue;
    }
    ASSERT_FALSE(url) << c.name;
    // The kind is checked apart from the text, so a refusal for another reason cannot pass. The
    // text quotes the listed URL unchanged, even when it is just "p".
    EXPECT_EQ(url.error().kind, CdpErrc::foreign_ws_url) << c.name;
    EXPECT_EQ(error_of(url), "CDP target 的 webSocketDebuggerUrl 不属于所查询的地址 [" + c.ws + "]") << c.name;
  }
}

TEST(ResolveCdpWsUrl, ALookupThatFailsOrHangsIsBounded) {
  FakeDevtools hanging;
  hanging.on_http("/json", HttpAnswer{.hang = true});
  Limits limits = quick();
  // Overrides only the lookup limit, so the silent server costs this test 200 ms.
  limits.lookup = 200ms;
  for (const std::string& endpoint :
       std::vector<std::string>{"127.0.0.1:" + std::to_string(testsupport::free_port()), hanging.address()}) {
    // A refused connection and a timeout are deliberately told with the same words.
    EXPECT_EQ(error_of(run(resolve_cdp_ws_url(blocking(), endpoint, limits))), "CDP /json request failed") << endpoint;
  }
}

// The listing's failures are worded by their kind: a transport text that happens to
// look like the client's own set-up failure changes nothing.
TEST(ListTargets, FailureTextsFollowTheKindNotTheDetail) {
  // The expected texts leave the detail out; it travels in its own field and is not part of
  // message().
  EXPECT_EQ((CdpError{CdpErrc::lookup, "", "http: could not connect", ""}).message(), "CDP /json request failed");
  EXPECT_EQ((CdpError{CdpErrc::client_setup, "", "http: could not create a libcurl handle", ""}).message(),
            "CDP HTTP client initialization failed");
}

TEST(ListTargets, GivesTheListingOrTheKindOfFailure) {
  FakeDevtools fake;
  const std::string listing = "[" + page("P", "about:blank", "ws://p") + "]";
  struct Case {
    std::string_view name;
    HttpAnswer answer;
    std::optional<CdpErrc> kind;  // none: the listing comes back
  };
  // The status is not looked at here either, so a 404 with a valid list succeeds. Text that does
  // not parse and JSON that is not an array are separate kinds of failure.
  const Case cases[] = {
      {"a list", {200, listing}, std::nullopt},
      {"an error status with a list", {404, listing}, std::nullopt},
      {"no JSON", {200, "<html>"}, CdpErrc::not_json},
      {"an object", {200, R"({"type":"page"})"}, CdpErrc::not_a_list},
      {"silence", HttpAnswer{.hang = true}, CdpErrc::lookup},
  };
  for (const auto& c : cases) {
    fake.on_http("/json", c.answer);
    auto got = run(list_targets(blocking(), fake.address(), 300ms));
    if (!c.kind) {
      ASSERT_TRUE(got) << c.name << ": " << error_of(got);
      EXPECT_EQ(*got, Json::parse(listing)) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, *c.kind) << c.name;
    // The detail is the lower layer's own text, for callers that word the failure themselves.
    if (c.kind != CdpErrc::not_a_list) {
      // An object is excluded because it parses correctly, so there is no parser or transport
      // error to pass on.
      EXPECT_FALSE(got.error().detail.empty()) << c.name;
    }
  }
}

TEST(ListTargets, BodiesOverTheCapAreRefusedAtOnce) {
  FakeDevtools fake;
  // The first answer must be refused on its announced length, as its body is one byte. The second
  // announces none, so it has to be stopped while its data is arriving.
  const HttpAnswer cases[] = {
      HttpAnswer{.body = "[", .repeat = 1, .announced_length = std::uint64_t{2} << 30},
      HttpAnswer{.body = std::string(64 * 1024, ' '), .repeat = 192},  // 12 MiB, chunked
  };
  for (const auto& answer : cases) {
    fake.on_http("/json", answer);
    // The cap ends the request, not its limit.
    auto got = run(list_targets(blocking(), fake.address(), 60s));
    // The repeat count tells the two answers apart in the output: 1 or 192.
    ASSERT_FALSE(got) << answer.repeat;
    EXPECT_EQ(got.error().kind, CdpErrc::listing_too_large);
    EXPECT_EQ(error_of(got), "CDP /json 响应超过大小上限（8 MiB）");
  }
}

// A port above 65535 once wrapped around to a port below it: one past a real peer's
// port by 65536 must never reach that peer.
TEST(ResolveCdpWsUrl, APortAbove65535IsRefusedNotWrapped) {
  FakeDevtools fake;
  fake.on_http("/json", {200, "[" + page("P", "about:blank", fake.ws("/devtools/page/P")) + "]"});
  // Adding 65536 leaves the low 16 bits as they were. With a port of 5000 this gives 70536, which
  // cut to 16 bits is 5000 again, so a wrapped port would reach the fake and its valid listing.
  const std::string wrapped = "127.0.0.1:" + std::to_string(fake.port() + 65536);
  struct Case {
    std::string endpoint;
    std::string error;
  };
  // The error quotes only host and port, with scheme and path already removed. The last row is far
  // beyond a 32-bit integer, so overflow while reading the number has to end in the same error.
  const Case cases[] = {
      {wrapped, "CDP 端口无效 [" + wrapped + "]"},
      {"http://" + wrapped + "/json/version", "CDP 端口无效 [" + wrapped + "]"},
      {"127.0.0.1:70000", "CDP 端口无效 [127.0.0.1:70000]"},
      {"http://127.0.0.1:65536", "CDP 端口无效 [127.0.0.1:65536]"},
      {"127.0.0.1:99999999999999999999", "CDP 端口无效 [127.0.0.1:99999999999999999999]"},
  };
  for (const auto& c : cases) {
    auto url = run(resolve_cdp_ws_url(blocking(), c.endpoint, quick()));
    ASSERT_FALSE(url) << c.endpoint;
    EXPECT_EQ(url.error().kind, CdpErrc::bad_port) << c.endpoint;
    EXPECT_EQ(error_of(url), c.error) << c.endpoint;
  }
  // Refusal has to come before any request; an error reported after contacting the fake would
  // still fail here.
  EXPECT_TRUE(fake.http_targets().empty());

  // The highest port is a port: the lookup is made (and fails or not, as the machine has it).
  auto highest = run(resolve_cdp_ws_url(blocking(), "127.0.0.1:65535", quick()));
  EXPECT_TRUE(highest || highest.error().kind != CdpErrc::bad_port) << error_of(highest);
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may stop being
  // valid once the variable changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist is removed again, since being unset and being empty are
    // different states.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ResolveCdpWsUrl, ADeadProxyInTheEnvironmentIsNotUsed) {
  FakeDevtools fake;
  fake.on_http("/json", {200, "[" + page("P", "about:blank", fake.ws("/devtools/page/P")) + "]"});
  // Meant to have no listener, so a request sent through this proxy would fail, and success shows
  // that the client went straight to the fake.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
  ScopedEnv a("http_proxy", dead), b("HTTP_PROXY", dead), c("all_proxy", dead), d("ALL_PROXY", dead), e("no_proxy", ""),
      f("NO_PROXY", "");
  auto url = run(resolve_cdp_ws_url(blocking(), fake.base()));
  ASSERT_TRUE(url) << error_of(url);
  EXPECT_EQ(*url, fake.ws("/devtools/page/P"));
}

}  // namespace
}  // namespace vorlix::cdp
