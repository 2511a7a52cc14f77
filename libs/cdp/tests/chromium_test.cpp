// Against a real headless chromium: one browser shared by the fixture, a second one
// only where a foreign browser is the point.

#include <gtest/gtest.h>

#include <thread>

#include "support.h"
#include "vorlix/cdp/browser_link.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/http/client.h"
#include "vorlix/testsupport/chromium.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;
using testsupport::Chromium;

// One browser process serves every test here, so pages a test leaves open are visible to the next
// one. Tests that add a page have to remove it again before they end.
class RealBrowser : public ::testing::Test {
 protected:
  // Runs once before the first test. A browser that fails to start is not reported here but
  // through ok(), which SetUp checks.
  static void SetUpTestSuite() { browser_ = new Chromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  // Runs before each test. A fatal failure here makes gtest skip the test body, so a browser that
  // did not start shows its own error instead of a string of failed connections.
  void SetUp() override { ASSERT_TRUE(browser_->ok()) << browser_->error(); }

  static Chromium& browser() { return *browser_; }

  // A failed request is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, and the caller gets a null Json. Looping over that null visits nothing, while
  // at() on it throws and ends the test.
  static Json get(const std::string& path) {
    http::Request request{.timeout = 5s, .max_body = http::BodyCap{8 << 20}};
    request.url = browser().base() + path;
    auto response = http::send(request);
    EXPECT_TRUE(response) << error_of(response);
    return response ? Json::parse(response->body) : Json();
  }

  static Chromium* browser_;
};

Chromium* RealBrowser::browser_ = nullptr;

// A browser that has just started can take a while to answer on a loaded machine; the
// product's 2 s probe limit is not what these tests are about.
const HttpClient kPatient{std::chrono::seconds(20)};

TEST_F(RealBrowser, EveryEndpointFormReachesTheBrowser) {
  const std::string a = browser().address();
  // Three spellings of the same address: an HTTP base, a bare address and a ws URL with an HTTP
  // path. Each must end at a page, which the script's location.href shows.
  for (const std::string& endpoint : std::vector<std::string>{"http://" + a, a, "ws://" + a + "/json/version"}) {
    auto session = run(cdp_connect(blocking(), endpoint));
    ASSERT_TRUE(session) << endpoint << ": " << error_of(session);
    auto href = run(cdp_eval(*session, "location.href"));
    ASSERT_TRUE(href) << endpoint << ": " << error_of(href);
    EXPECT_EQ(*href, "about:blank") << endpoint;
    run(close(std::move(*session)));
  }
  // This is the socket of the browser itself, not of a page, so it is checked with a Browser
  // command rather than by evaluating script.
  const std::string browser_ws = get("/json/version").at("webSocketDebuggerUrl");
  auto session = run(cdp_connect(blocking(), browser_ws));
  ASSERT_TRUE(session) << error_of(session);
  auto version = run(send_recv(*session, "Browser.getVersion", Json::object()));
  ASSERT_TRUE(version) << error_of(version);
  EXPECT_TRUE(version->contains("product"));
  run(close(std::move(*session)));
}

TEST_F(RealBrowser, TheFirstPageOfTheListingIsChosen) {
  auto session = run(cdp_connect(blocking(), get("/json/version").at("webSocketDebuggerUrl")));
  ASSERT_TRUE(session) << error_of(session);
  // With a single page open, picking any page would pass. The second one makes the choice matter.
  auto created = run(send_recv(*session, "Target.createTarget", {{"url", "about:blank#second"}}));
  ASSERT_TRUE(created) << error_of(created);

  // The expected page is read from the listing, so the test does not assume whether the old or the
  // new page comes first. Entries of other types are skipped.
  std::string first_page;
  for (const auto& entry : get("/json")) {
    if (entry.at("type") == "page") {
      first_page = entry.at("webSocketDebuggerUrl");
      break;
    }
  }
  // Must run while the second page is still open and before anything changes the listing that
  // first_page was taken from.
  auto url = run(resolve_cdp_ws_url(blocking(), browser().base()));
  ASSERT_TRUE(url) << error_of(url);
  EXPECT_EQ(*url, first_page);

  ASSERT_TRUE(run(send_recv(*session, "Target.closeTarget", {{"targetId", created->at("targetId")}})));
  run(close(std::move(*session)));
  // The next test must not pick the page while it goes away.
  const auto gone = [&] {
    for (const auto& entry : get("/json")) {
      if (entry.at("id") == created->at("targetId")) return false;
    }
    return true;
  };
  // The close command can be answered before the page leaves the listing, hence the polling, for
  // up to 10 s. The check after the loop asks the browser afresh, so running out of time fails
  // only if the page is still listed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone());
}

TEST_F(RealBrowser, IdsMoveOnAfterAnErrorReply) {
  auto session = run(cdp_connect(blocking(), browser().base()));
  ASSERT_TRUE(session) << error_of(session);
  auto failed = run(send_recv(*session, "No.suchMethod", Json::object()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CdpErrc::remote);
  EXPECT_TRUE(error_of(failed).starts_with("CDP 错误 [No.suchMethod]: {")) << error_of(failed);
  auto sum = run(cdp_eval(*session, "20 + 22"));
  ASSERT_TRUE(sum) << error_of(sum);
  EXPECT_EQ(*sum, 42);
  // Two commands went out, the failed one and the evaluation. Expecting 3 next means they used ids
  // 1 and 2, so the error reply did not hold the counter back.
  EXPECT_EQ(session->next_id(), 3u);
  run(close(std::move(*session)));
}

TEST_F(RealBrowser, EvaluationResults) {
  // Each row must set exactly one of value and error_prefix: the loop branches on value and
  // dereferences error_prefix whenever value is empty. The default error_mentions is found in any
  // text, so it adds no condition.
  struct Case {
    std::string_view name, expression;
    std::optional<std::string_view> value;  // JSON
    std::optional<std::string_view> error_prefix;
    std::string_view error_mentions = "";
  };
  const Case cases[] = {
      {"a resolved promise", "new Promise(r => setTimeout(() => r({a: [1, 'x']}), 10))", R"({"a":[1,"x"]})", {}},
      {"undefined", "undefined", "null", {}},
      {"null", "null", "null", {}},
      {"a string", "'héllo'", R"("héllo")", {}},
      {"a throw", "(() => { throw new Error('boom'); })()", {}, "JS 执行异常: {", "boom"},
      {"a rejected promise", "Promise.reject(new Error('nope'))", {}, "JS 执行异常: {", "nope"},
      {"a syntax error", "1 +", {}, "JS 执行异常: {", "SyntaxError"},
  };
  // All rows share this session, so the rows also show that evaluation still works after a script
  // has thrown.
  auto session = run(cdp_connect(blocking(), browser().base()));
  ASSERT_TRUE(session) << error_of(session);
  for (const auto& c : cases) {
    auto got = run(cdp_eval(*session, std::string(c.expression)));
    if (c.value) {
      ASSERT_TRUE(got) << c.name << ": " << error_of(got);
      // Both sides are compared as parsed JSON, so spacing and key order do not matter.
      EXPECT_EQ(*got, Json::parse(*c.value)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(error_of(got).starts_with(*c.error_prefix)) << c.name << ": " << error_of(got);
      EXPECT_NE(error_of(got).find(c.error_mentions), std::string::npos) << c.name << ": " << error_of(got);
    }
  }
  run(close(std::move(*session)));
}

TEST_F(RealBrowser, ASlowEvaluationTimesOutAndTheSessionGoesOn) {
  Limits limits;
  // The script below needs 1500 ms, well beyond this limit, so the timeout does not depend on
  // close timing.
  limits.reply = 200ms;
  auto session = run(cdp_connect(blocking(), browser().base(), limits));
  ASSERT_TRUE(session) << error_of(session);
  EXPECT_EQ(error_of(run(cdp_eval(*session, "new Promise(r => setTimeout(() => r('late'), 1500))"))),
            "CDP 超时（200ms）[Runtime.evaluate]");
  // The first promise stays pending for roughly another 1300 ms, so this command runs while an
  // older one is still unanswered. It must get its own result, not 'late' or the old timeout.
  auto next = run(cdp_eval(*session, "'next'"));
  ASSERT_TRUE(next) << error_of(next);
  EXPECT_EQ(*next, "next");
  run(close(std::move(*session)));
}

TEST_F(RealBrowser, TheStartedChildIsProvenAndItsPagesReached) {
  auto instance = run(BrowserInstance::capture(blocking(), kPatient, browser().address()));
  ASSERT_TRUE(instance) << error_of(instance);
  EXPECT_EQ(instance->http_base(), browser().base());
  EXPECT_TRUE(instance->ws_endpoint().starts_with("ws://" + browser().address() + "/devtools/browser/"));
  auto id = instance->instance_id();
  ASSERT_TRUE(id) << error_of(id);

  // Cloned before the process check on purpose: the pid confirmed through instance must then show
  // up in the copy, which proves that clones share that state.
  auto copy = instance->clone();
  auto proven = run(instance->verify_process(blocking(), static_cast<std::uint32_t>(browser().pid())));
  ASSERT_TRUE(proven) << error_of(proven);
  EXPECT_EQ(copy.confirmed_pid(), static_cast<std::uint32_t>(browser().pid()));
  auto again = run(copy.verify(blocking(), kPatient));
  EXPECT_TRUE(again) << error_of(again);

  auto page = run(instance->page_ws(blocking()));
  ASSERT_TRUE(page) << error_of(page);
  EXPECT_TRUE(page->starts_with("ws://" + browser().address() + "/devtools/page/")) << *page;
  auto session = run(cdp_connect(blocking(), *page));
  ASSERT_TRUE(session) << error_of(session);
  auto href = run(cdp_eval(*session, "location.href"));
  ASSERT_TRUE(href) << error_of(href);
  // Only the prefix is compared, so a page address with a fragment, such as about:blank#second, is
  // accepted too.
  EXPECT_TRUE(href->get_ref<const std::string&>().starts_with("about:blank")) << *href;
  run(close(std::move(*session)));
}

TEST_F(RealBrowser, AForeignBrowserIsRefused) {
  Chromium foreign;
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  // A browser on the port whose process is not the child we expect.
  auto other = run(BrowserInstance::capture(blocking(), kPatient, foreign.address()));
  ASSERT_TRUE(other) << error_of(other);
  EXPECT_EQ(error_of(run(other->verify_process(blocking(), static_cast<std::uint32_t>(browser().pid())))),
            "浏览器调试端口属于其他进程，已停止账号启动");
  // Zero means no pid has been confirmed; a refused check must leave it that way.
  EXPECT_EQ(other->confirmed_pid(), 0u);

  // An instance recorded for one browser, while another now answers on its port.
  auto ours = run(BrowserInstance::capture(blocking(), kPatient, browser().address()));
  ASSERT_TRUE(ours) << error_of(ours);
  // Pairing the foreign browser's address with our recorded endpoint imitates a replaced browser
  // without restarting anything on the same port.
  BrowserInstance replaced(other->http_base(), ours->ws_endpoint());
  EXPECT_EQ(error_of(run(replaced.verify(blocking(), kPatient))), "浏览器实例已更换，请重新启动该账号浏览器");
}

TEST_F(RealBrowser, AKeptLinkChecksAndReadsRoundAfterRoundAndStillFindsAnotherBrowser) {
  auto instance = run(BrowserInstance::capture(blocking(), kPatient, browser().address()));
  ASSERT_TRUE(instance) << error_of(instance);
  auto proven = run(instance->verify_process(blocking(), static_cast<std::uint32_t>(browser().pid())));
  ASSERT_TRUE(proven) << error_of(proven);
  // Declared outside the loop so that the later rounds go through a link that has already been
  // used.
  BrowserLink link;
  for (int round = 0; round < 3; ++round) {
    auto same = run(link.verify(blocking(), *instance, kPatient));
    ASSERT_TRUE(same) << round << ": " << error_of(same);
    auto version = run(link.call(blocking(), *instance, "Browser.getVersion", Json::object(), nullptr));
    ASSERT_TRUE(version) << round << ": " << error_of(version);
    // The result has two layers: the assertion above rules out an error, this one an empty value,
    // and only then can the reply be read.
    ASSERT_TRUE(*version);
    EXPECT_TRUE((*version)->contains("product")) << (*version)->dump();
  }

  // The same link, asked about an instance whose port another browser now answers on.
  Chromium foreign;
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  // The link has just succeeded three times against the first browser. The recorded endpoint is
  // unchanged and only the address differs, so the earlier success must not be carried over to
  // this instance.
  BrowserInstance replaced("http://" + foreign.address(), instance->ws_endpoint());
  EXPECT_EQ(error_of(run(link.verify(blocking(), replaced, kPatient))), "浏览器实例已更换，请重新启动该账号浏览器");
}

}  // namespace
}  // namespace vorlix::cdp
