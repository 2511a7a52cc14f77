// The attached tab in a real chromium: what is checked before a tab opens, the fill in
// the allowed frames only, the one-time code, and the guard's endings with its cleanup
// of the parent's browser.

#include "fixture.h"
#include "vorlix/attached_accounts/attached_tab.h"
#include "vorlix/http/client.h"

namespace vorlix::attached_accounts {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr char kLink[] = "/api/v1/seller/shops/parent1/account-links/link1";

// Tries several fill rules on one page: a visible user input, a hidden password input, and three
// frames, one of an allowed origin, one of another site and one of a sibling subdomain that is not
// among the origins. got collects what the frames post, in order of arrival.
constexpr char kLoginPage[] = R"(<html><body>
<input id="user" name="email"><input id="pass" type="password" style="display:none">
<iframe src="https://auth.attached.test/frame"></iframe>
<iframe src="https://evil.test/frame"></iframe>
<iframe src="https://other.attached.test/frame"></iframe>
<script>window.got = []; addEventListener('message', (e) => got.push(e.data));</script>
</body></html>)";

// A frame reports each value set in it, with its own origin, to the page above.
constexpr char kFramePage[] = R"(<html><body><input id="user"><input id="pass" type="password">
<script>for (const id of ['user', 'pass']) document.getElementById(id).addEventListener('change',
  (e) => parent.postMessage(location.origin + ' ' + id + ':' + e.target.value, '*'));</script></body></html>)";

constexpr char kCodePage[] = R"(<html><body><p>Enter the code from your Authenticator app</p>
<input id="otp" name="totpPin" autocomplete="one-time-code"></body></html>)";

// Puts a real parent browser, a scripted cloud and the test clock around open_attached_tab. The
// guard runs on after that call has returned, so the tests follow it through its 10 s waits on the
// clock and through the outcomes in done.
struct AttachedTab : ParentBrowser {
  struct Done {
    std::mutex mutex;
    std::vector<std::string> outcomes;
  };
  // Shared with the guard_done callbacks, which hold their own pointer, so the list and its mutex
  // last as long as any callback that may write to them.
  std::shared_ptr<Done> done = std::make_shared<Done>();
  AttachedGuards guards;

  void SetUp() override {
    ParentBrowser::SetUp();
    pages.on("GET", "/login", html(kLoginPage));
    pages.on("GET", "/frame", html(kFramePage));
    pages.on("GET", "/code", html(kCodePage));
    // Heartbeats and receipts are accepted unless a test registers another answer for the route.
    cloud.on("POST", std::string(kLink) + "/heartbeat", testsupport::Reply::json(200, "{}"));
    cloud.on("POST", std::string(kLink) + "/cleanup", testsupport::Reply::json(200, "{}"));
    // The first load of a host pays for the browser's TLS set-up; the passes then see
    // pages as quickly as a user's browser would.
    for (const char* url : {"https://signin.attached.test/code", "https://auth.attached.test/frame"}) {
      auto created = call(browser.browser_ws(), "Target.createTarget", {{"url", url}});
      const auto id = created["targetId"].get<std::string>();
      ASSERT_TRUE(eventually([&] { return eval_in(id, "document.readyState") == "complete"; }));
      close_tab(id);
    }
  }

  // Closes a tab and waits until the browser no longer lists it, so the next connection
  // to "the first page" cannot land on a page going away.
  void close_tab(const std::string& id) {
    call(browser.browser_ws(), "Target.closeTarget", {{"targetId", id}});
    ASSERT_TRUE(eventually([&] {
      // The id is looked for in the raw text of the listing, with no parsing. The cap of 8 << 20
      // allows 8,388,608 bytes.
      http::Request list{.url = browser.base() + "/json", .timeout = 10s, .max_body = http::BodyCap{8 << 20}};
      auto listing = http::send(list);
      return listing && listing->body.find(id) == std::string::npos;
    }));
  }

  // Only the clock and the number of passes are set; the heartbeat interval and the grace keep
  // their defaults, so the tests run on the real 10 s and 90 s, in test time.
  AttachedEnv env(int passes) {
    AttachedTiming timing;
    timing.clock = clock;
    timing.passes = passes;
    AttachedEnv e{testsupport::run_time(), cloud_access(), timing, &sync, &guards, {}};
    // run_guard calls this as its last act, so an outcome in the list means that the cleanup and
    // the attempt at a receipt are over. It comes from the guard's task, hence the lock.
    e.guard_done = [done = done](const std::string& outcome) {
      std::lock_guard lock(done->mutex);
      done->outcomes.push_back(outcome);
    };
    return e;
  }

  // A valid set that single tests then break. The domain and one origin are in mixed case while
  // the pages' hosts are lower-case, so the tests that fill and clean also show that case does not
  // matter.
  static Json credentials(std::string login_url = "https://signin.attached.test/login") {
    Json platform = {{"loginUrl", login_url},
                     {"username", "#user"},
                     {"password", "#pass"},
                     {"cookieDomains", {"Attached.TEST"}},
                     {"origins", {"https://signin.attached.test", "https://AUTH.attached.test"}}};
    return {{"platform", platform}, {"username", "seller@example.com"}, {"password", "pw-1"}, {"totpConfigured", false}};
  }

  // The values are given by position and must follow the member order of AttachedInputs.
  AttachedInputs inputs(Json creds) {
    return AttachedInputs{"parent1",
                          parent_entry(),
                          static_cast<std::uint16_t>(browser.port()),
                          "sess-1",
                          Json{{"executionTicket", "tk-1"}, {"profileId", "prof-1"}},
                          std::move(creds),
                          cloud_access().at(cloud.base() + kLink),
                          api(),
                          "user-jwt"};
  }

  // The bool tells whether a credential was filled in; a one-time code alone gives false.
  Result<bool> open(Json creds, int passes = 20) {
    return run_ticking(open_attached_tab(env(passes), inputs(std::move(creds))), 1s);
  }

  std::size_t guards_done() {
    std::lock_guard lock(done->mutex);
    return done->outcomes.size();
  }

  // Turns of the guard: each lets one 10 s wait pass, once the guard waits again.
  void turns(int n) {
    // Returns early once a guard has finished: with no further 10 s wait to come, the loop would
    // advance the clock for nobody.
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(eventually([&] { return clock->sleeping(10s) >= 1 || guards_done() > 0; }));
      if (guards_done() > 0) return;
      clock->advance(10s);
    }
  }

  // Ends every guard of the test the way the app's exit does: each cleans up first.
  void TearDown() override { guards.end_all(std::chrono::seconds(60)); }

  // Compares only the end of the address, so the host does not matter. Empty when no tab matches.
  std::string tab_with(const std::string& path) {
    auto targets = call(browser.browser_ws(), "Target.getTargets", Json::object());
    for (const auto& t : targets["targetInfos"]) {
      if (t["url"].get<std::string>().ends_with(path)) return t["targetId"].get<std::string>();
    }
    return {};
  }

  Json eval_in(const std::string& target, const std::string& expression) {
    auto r = call(browser.page_ws(target), "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return r["result"]["value"];
  }

  // The browser lists frames and workers as targets too, so only those of type page are counted.
  std::size_t page_count() {
    auto targets = call(browser.browser_ws(), "Target.getTargets", Json::object());
    std::size_t n = 0;
    for (const auto& t : targets["targetInfos"]) n += t["type"] == "page";
    return n;
  }
};

TEST_F(AttachedTab, FillsOnlyTheAllowedFramesAndHoldsTheAccountsDomainsBackFromTheParent) {
  sign_in_session();
  auto filled = open(credentials());
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_TRUE(*filled);
  const auto tab = tab_with("/login");
  ASSERT_FALSE(tab.empty());
  EXPECT_EQ(eval_in(tab, "document.getElementById('user').value"), "seller@example.com");
  EXPECT_EQ(eval_in(tab, "document.getElementById('pass').value"), "") << "a hidden input is never filled";
  // The frame of an allowed origin got both; the frames of other origins, on this site
  // or another, got nothing.
  ASSERT_TRUE(eventually([&] { return eval_in(tab, "got.length").get<int>() >= 2; }, std::chrono::seconds(10)));
  auto got = eval_in(tab, "got");
  // Comparing the whole array also rules out a message from evil.test or other.attached.test,
  // which would be an extra entry.
  EXPECT_EQ(got, Json::array({"https://auth.attached.test user:seller@example.com", "https://auth.attached.test pass:pw-1"}))
      << got.dump();
  // The page's own script world never saw the values' script.
  EXPECT_EQ(eval_in(tab, "typeof v"), "undefined");

  // The held domain is attached.test, so a dotted cookie of a subdomain is held back as well. The
  // parent's cookie has the same name and passes, which shows that the domain decides.
  cookie_sync::CookieRecord attached{.name = "sid", .value = "a", .domain = ".sub.attached.test"};
  cookie_sync::CookieRecord parent{.name = "sid", .value = "p", .domain = "www.parent.test"};
  EXPECT_EQ(coordinator->without_held_back({attached, parent}, {}), std::vector{parent});
}

TEST_F(AttachedTab, NothingOpensWhenTheGuardCouldNotRunOrThePageIsNotTheGrants) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // Two rows are less plain than they look: the address with a user name has an allowed host and
  // is refused for the user part, and cookieDomains given as a text instead of a list counts as
  // missing.
  const Case cases[] = {
      {"no login page", [](Json& c) { c["platform"].erase("loginUrl"); }, "未配置登录入口"},
      {"plain http login page", [](Json& c) { c["platform"]["loginUrl"] = "http://signin.attached.test/login"; },
       "登录入口不在账号授权来源内"},
      {"login page on another origin",
       [](Json& c) { c["platform"]["loginUrl"] = "https://evil.test/login"; }, "登录入口不在账号授权来源内"},
      {"user name in the login page", [](Json& c) { c["platform"]["loginUrl"] = "https://u@signin.attached.test/login"; },
       "登录入口不在账号授权来源内"},
      {"no cookie domains", [](Json& c) { c["platform"]["cookieDomains"] = "attached.test"; }, "账号域名缺失"},
      {"no origins", [](Json& c) { c["platform"].erase("origins"); }, "账号来源缺失"},
  };
  const auto before = page_count();
  for (const auto& c : cases) {
    // A fresh valid set for each row, so only the row's own change can be the ground for the
    // refusal.
    auto creds = credentials();
    c.change(creds);
    auto r = open(creds, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The ticket is part of the grant and the table's changes see only the credentials, so this case
  // stands on its own.
  auto no_ticket = inputs(credentials());
  no_ticket.grant.erase("executionTicket");
  auto r = run_ticking(open_attached_tab(env(1), no_ticket), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "执行票据缺失");
  EXPECT_EQ(page_count(), before) << "no tab was opened";
  cookie_sync::CookieRecord attached{.name = "sid", .value = "a", .domain = "attached.test"};
  EXPECT_EQ(coordinator->without_held_back({attached}, {}), std::vector{attached}) << "no hold was left behind";
  EXPECT_EQ(guards_done(), 0u);
}

TEST_F(AttachedTab, AnAuthenticatorPageGetsACodeOnlyWithSixSecondsLeft) {
  struct Case {
    const char* name;
    bool configured;
    int remaining;
    const char* expected;
    bool asks;
  };
  // The first two rows lie on either side of the limit: 6 seconds are enough, 5 are not. The code
  // is asked for in both, as the time left is known only from the reply.
  const Case cases[] = {
      {"six seconds left", true, 6, "654321", true},
      {"five seconds left", true, 5, "", true},
      {"no authenticator configured", false, 30, "", false},
  };
  sign_in_session();
  for (const auto& c : cases) {
    // Requests add up across the rows; without this, the first row's request would make the last
    // row look as if it had asked too.
    cloud.clear_requests();
    cloud.on("POST", std::string(kLink) + "/totp",
             testsupport::Reply::json(200, Json{{"code", "654321"}, {"remainingSeconds", c.remaining}}.dump()));
    auto creds = credentials("https://signin.attached.test/code");
    creds["totpConfigured"] = c.configured;
    auto r = open(creds);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_FALSE(*r) << c.name << ": a code is no credential";
    const auto tab = tab_with("/code");
    EXPECT_EQ(eval_in(tab, "document.getElementById('otp').value"), c.expected) << c.name;
    const auto asked = bodies(std::string(kLink) + "/totp");
    EXPECT_EQ(!asked.empty(), c.asks) << c.name;
    // Only the first request is compared, because a code that came too late may be asked for again
    // in a later pass.
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], (Json{{"executionTicket", "tk-1"}, {"sessionId", "sess-1"}})) << c.name;
    }
    // All rows open the same path, so a tab left open could be the one tab_with finds in the next
    // row.
    close_tab(tab);
  }
}

TEST_F(AttachedTab, TheGuardEndsOnTheGrantsRefusalOrNinetySecondsWithoutAcceptedHeartbeat) {
  struct Case {
    const char* name;
    int heartbeat;
    bool session;
    int turns_to_cleanup;
    bool reported;
  };
  // A refusal ends the guard on its first turn. A 500 only lets the grace run down: nine turns of
  // 10 s make 90 s, and the ninth still sends its heartbeat before the grace is checked, so nine
  // are counted. Signed out, the guard lasts just as long but sends none.
  const Case cases[] = {
      {"grant ended (409)", 409, true, 1, true},
      {"grant gone (410)", 410, true, 1, true},
      {"server failing (500)", 500, true, 9, true},
      {"signed out: no heartbeat, no report", 200, false, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are exact, so the requests and outcomes of the row before have to go first.
    cloud.clear_requests();
    {
      std::lock_guard lock(done->mutex);
      done->outcomes.clear();
    }
    // The stored session outlasts a row, so the signed-out row has to remove what the earlier ones
    // stored.
    if (c.session) {
      sign_in_session();
    } else {
      (void)session::store::clear();
    }
    cloud.on("POST", std::string(kLink) + "/heartbeat", testsupport::Reply::json(c.heartbeat, "{}"));
    auto r = open(credentials(), 1);
    ASSERT_TRUE(r) << r.error().message;
    // One cookie on the account's domain, one on a subdomain and one of the parent. The parent's
    // shares the name sid with the first, so a cleanup that went by name alone would be noticed.
    set_cookies({{"sid", ".attached.test"}, {"pref", "sub.attached.test"}, {"sid", "www.parent.test"}});
    // Stops one turn short of the end, so the checks below catch a guard that gives up too early.
    // For the rows that end on the first turn this is turns(0), which does nothing.
    turns(c.turns_to_cleanup - 1);
    // The guard must be asleep again before the clock moves, or the next advance would not end its
    // wait.
    ASSERT_TRUE(eventually([&] { return clock->sleeping(10s) == 1; }));
    EXPECT_EQ(guards_done(), 0u) << "still guarding before its end";
    EXPECT_TRUE(cloud.requests_to(std::string(kLink) + "/cleanup").empty());
    clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return guards_done() == 1; }));
    EXPECT_EQ(jar(), std::vector<std::string>{"sid@www.parent.test"}) << "the account's cookies left the parent";
    const auto heartbeats = bodies(std::string(kLink) + "/heartbeat");
    EXPECT_EQ(heartbeats.size(), c.session ? static_cast<std::size_t>(c.turns_to_cleanup) : 0u);
    if (!heartbeats.empty()) {
      EXPECT_EQ(heartbeats[0], (Json{{"executionTicket", "tk-1"}, {"sessionId", "sess-1"}}));
      EXPECT_EQ(cloud.requests_to(std::string(kLink) + "/heartbeat")[0].headers.at("authorization"),
                "Bearer user-token");
    }
    const auto reports = bodies(std::string(kLink) + "/cleanup");
    // The signed-out guard has no token at its end either: it cleans the browser all the same but
    // sends no receipt.
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      // This chromium lacks the maker's Storage.clearDataForDomain, so the site data
      // step fails after the cookies went: the report says so.
      EXPECT_EQ(reports[0], (Json{{"executionTicket", "tk-1"}, {"outcome", "failed"}, {"sessionId", "sess-1"}}));
    }
  }
}

TEST_F(AttachedTab, AParentSessionThatEndedStillHasItsBrowserCleanedWhenItIsTheSameBrowser) {
  sign_in_session();
  auto r = open(credentials(), 1);
  ASSERT_TRUE(r) << r.error().message;
  set_cookies({{"sid", "attached.test"}, {"sid", "www.parent.test"}});
  register_parent("sess-2");  // relaunched registration: the grant's session is over
  // One turn is enough, as the session is checked before the heartbeat. The registry names a new
  // session, but the browser is still the one the guard holds, so its identity check lets the
  // cleanup go ahead.
  turns(1);
  ASSERT_TRUE(eventually([&] { return guards_done() == 1; }));
  EXPECT_EQ(jar(), std::vector<std::string>{"sid@www.parent.test"});
}

TEST_F(AttachedTab, TheAppsExitEndsTheGuardWithItsCleanup) {
  sign_in_session();
  auto r = open(credentials(), 1);
  ASSERT_TRUE(r) << r.error().message;
  set_cookies({{"sid", "attached.test"}, {"sid", "www.parent.test"}});
  // The clock stays where it is: the wakeup, not the passing of time, ends the guard's 10 s wait.
  guards.end_all(std::chrono::seconds(60));
  // No eventually is needed, since end_all returns only after waiting for the guards' tasks.
  ASSERT_EQ(guards_done(), 1u);
  EXPECT_EQ(done->outcomes[0], "stopped:incomplete") << "this chromium has no Storage.clearDataForDomain";
  EXPECT_EQ(jar(), std::vector<std::string>{"sid@www.parent.test"});
  // On this path the guard may not have had a turn yet, so it reads the token for its report after
  // the loop.
  EXPECT_EQ(bodies(std::string(kLink) + "/cleanup").size(), 1u);
}

}  // namespace
}  // namespace vorlix::attached_accounts
