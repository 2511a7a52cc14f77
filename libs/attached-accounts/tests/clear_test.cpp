// Clearing an attached account's data in the parent's browser: cookies in chromium with
// the parent profile's stored copy in the cloud and the parent's sync kept in step; the
// maker's site-storage call and the checks made before anything is deleted against a
// scripted DevTools peer.

#include "fixture.h"
#include "vorlix/attached_accounts/clear_data.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/cookie_sync/restore.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::attached_accounts {
namespace {

using namespace testing;

constexpr char kState[] = "/api/v1/browser-states/prof-1";

// A real browser together with a stored cloud copy at version 4, which holds one cookie of the
// account and one of the parent. An accepted PATCH answers with version 5, which the parent's sync
// is then expected to take over.
struct ClearCookies : ParentBrowser {
  void SetUp() override {
    ParentBrowser::SetUp();
    Json stored = Json::array({{{"name", "cloud"}, {"value", "c1"}, {"domain", ".attached.test"}, {"path", "/"}},
                               {{"name", "keep"}, {"value", "k"}, {"domain", "www.parent.test"}, {"path", "/"}}});
    // The cookie list travels as JSON text inside the JSON reply, hence the inner dump.
    cloud.on("GET", kState,
             testsupport::Reply::json(
                 200, Json{{"profileId", "prof-1"}, {"cookies", stored.dump()}, {"cookieHash", nullptr}, {"cookieVersion", 4}}
                          .dump()));
    cloud.on("PATCH", std::string(kState) + "/cookies",
             testsupport::Reply::json(200, Json{{"profileId", "prof-1"}, {"cookieHash", nullptr}, {"cookieVersion", 5}}.dump()));
  }

  // The parent's entry is read anew on each call, so a test can change the registration between
  // two clearings.
  Status clear(Json scope, std::string kind = "cookies") {
    ClearEnv env{testsupport::run_time(), cloud_access(), &sync};
    ClearInputs in{"parent1", static_cast<std::uint16_t>(browser.port()), kind, std::move(scope), parent_entry(),
                   api(), "user-jwt"};
    return block_on(clear_browser_data(env, in));
  }
};

TEST_F(ClearCookies, RemovesTheScopesCookiesHereAndInTheCloudAndMovesTheParentsBaselineAlong) {
  // a, b and c are in scope: the host itself, its dotted form and a deeper subdomain. d and e
  // contain the domain's text without lying under it: a plain suffix match would take d, a plain
  // substring match both.
  set_cookies({{"a", "attached.test"},
               {"b", ".attached.test"},
               {"c", "deep.sub.attached.test"},
               {"d", "xattached.test"},
               {"e", "attached.test.evil"},
               {"f", "www.parent.test"}});
  // The parent's sync has confirmed this jar as version 4.
  auto instance = block_on(cdp::BrowserInstance::capture(testsupport::run_time().blocking, {}, browser.address()));
  ASSERT_TRUE(instance);
  // Binding this browser and confirming its jar gives the coordinator a baseline at version 4, the
  // version the removal is later checked against.
  coordinator->bind_instance(*instance);
  auto confirmed = block_on(cookie_sync::read_instance_cookies(coordinator->env(), *instance));
  ASSERT_TRUE(confirmed);
  ASSERT_TRUE(block_on(coordinator->confirm_snapshot(confirmed->first, 4, false)));

  // Hosts are compared lower-cased on both sides.
  auto cleared = clear(Json{{"domains", {"Attached.TEST", 7}}, {"profileId", "prof-1"}, {"operationId", "op-1"}});
  ASSERT_TRUE(cleared) << cleared.error().message;
  // The 7 in the domain list is no text and is passed over without failing the call.
  EXPECT_EQ(jar(), (std::vector<std::string>{"d@xattached.test", "e@attached.test.evil", "f@www.parent.test"}));

  const auto patches = bodies(std::string(kState) + "/cookies");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["expectedVersion"], 4) << "the removal is made against the parent's confirmed version";
  // Only removals are sent. d, e and f are in the browser but not in the cloud copy, and clearing
  // is no occasion to upload them.
  EXPECT_TRUE(patches[0]["added"].empty());
  EXPECT_TRUE(patches[0]["changed"].empty());
  std::vector<std::string> removed;
  for (const auto& c : patches[0]["removed"]) {
    // A removed cookie is named without its value.
    EXPECT_EQ(c["value"], "");
    removed.push_back(c["name"].get<std::string>() + "@" + c["domain"].get<std::string>());
  }
  // Sorted because only the set of removed cookies matters, not the order in which they are sent.
  std::sort(removed.begin(), removed.end());
  // The first three come from the browser's jar; the last exists only in the cloud copy. The
  // removal therefore covers the cookies in scope from both places.
  EXPECT_EQ(removed, (std::vector<std::string>{"a@attached.test", "b@.attached.test", "c@deep.sub.attached.test",
                                               "cloud@.attached.test"}));
  // Version 5 is the one the PATCH reply gave.
  EXPECT_EQ(coordinator->status().version, 5);
  auto baseline = block_on(coordinator->baseline_copy());
  std::vector<std::string> kept;
  for (const auto& c : baseline) kept.push_back(c.name);
  std::sort(kept.begin(), kept.end());
  // The baseline now names the same three cookies that are left in the jar.
  EXPECT_EQ(kept, (std::vector<std::string>{"d", "e", "f"}));
}

TEST_F(ClearCookies, TheCloudIsLeftAloneForATemporaryParentAndFailuresKeepTheirTexts) {
  set_cookies({{"a", "attached.test"}});
  // The flag makes the parent temporary. The scope below names no profile, which is accepted here
  // but refused for a lasting parent, as the table shows.
  register_parent("sess-1", true);
  ASSERT_TRUE(clear(Json{{"domains", {"attached.test"}}}));
  EXPECT_TRUE(jar().empty());
  // Not even the stored copy is read.
  EXPECT_TRUE(cloud.requests().empty());

  register_parent("sess-1", false);
  struct Case {
    const char* name;
    Json scope;
    std::string kind;
    std::string error;
  };
  // An empty domain list is accepted where a missing one is refused, which lets the rows for the
  // profile and the kind get as far as their own errors.
  const Case cases[] = {
      {"no domains", Json{{"profileId", "prof-1"}}, "cookies", "缺少清理域名"},
      {"no profile", Json{{"domains", Json::array()}}, "cookies", "环境标识缺失"},
      {"unknown kind", Json{{"domains", Json::array()}}, "everything", "不支持的清理类型"},
      {"site storage without domains", Json::object(), "siteStorage", "缺少清理域名"},
  };
  for (const auto& c : cases) {
    auto r = clear(c.scope, c.kind);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The browser is cleaned before the cloud refuses with a conflict. The error has to tell both:
  // the cookies are gone here, but a restart may bring the old login back from the stored copy.
  cloud.on("PATCH", std::string(kState) + "/cookies", testsupport::Reply::json(409, "{}"));
  auto r = clear(Json{{"domains", Json::array()}, {"profileId", "prof-1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "当前浏览器Cookie已清理，但云端同步失败，重新启动可能恢复旧登录态");
  // Clearing the HTTP cache needs neither domains nor a profile, so an empty scope is enough.
  EXPECT_TRUE(clear(Json::object(), "httpCache"));
}

// The maker's browser's storage call and the deletion checks, against a scripted peer.
struct ScriptedBrowser : ::testing::Test {
  testsupport::FakeDevtools peer;
  // Has to be set before clear is called: each message that reaches the peer is answered through
  // it.
  std::function<Json(const std::string& method, const Json& params)> answer;

  void SetUp() override {
    // Lists a single page, whose socket address leads back to this same peer.
    peer.on_http("/json", {200, Json::array({{{"type", "page"}, {"id", "P"}, {"url", "about:blank"},
                                              {"webSocketDebuggerUrl", peer.ws("/devtools/page/P")}}})
                                    .dump()});
    peer.on_message([this](const std::string&, const nlohmann::ordered_json& msg) {
      const auto method = msg.value("method", std::string());
      // Converted by way of text, since the peer works with ordered_json and the tests compare
      // Json.
      Json reply = answer(method, Json::parse(msg["params"].dump()));
      nlohmann::ordered_json out = nlohmann::ordered_json::parse(reply.dump());
      // A DevTools client matches an answer to its call by the id, so the request's own id goes
      // back.
      out["id"] = msg["id"];
      return std::vector<testsupport::Send>{testsupport::Send::json(out)};
    });
  }

  // The params of the calls to one method, in the order received; the session's other traffic is
  // left out.
  std::vector<Json> sent(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& text : peer.received()) {
      auto msg = Json::parse(text);
      if (msg["method"] == method) out.push_back(msg["params"]);
    }
    return out;
  }

  Status clear(std::string kind, Json scope) {
    // With a temporary parent and no sync, the cloud takes no part and only the browser side is
    // tested.
    ClearEnv env{testsupport::run_time(), CloudAccess{cloud_client::Endpoint("https://127.0.0.1/api/v1")}, nullptr};
    const auto parent = browser_registry::browser_state_of("parent1", Json{{"temporary", true}});
    ClearInputs in{"parent1", static_cast<std::uint16_t>(peer.port()), std::move(kind), std::move(scope), parent,
                   "https://127.0.0.1/api/v1", "t"};
    return block_on(clear_browser_data(env, in));
  }
};

TEST_F(ScriptedBrowser, SiteStorageIsClearedDomainByDomainAndAFailureKeepsWhatWasCleared) {
  answer = [](const std::string& method, const Json& params) {
    // The second of three domains fails, so the test can tell that a.test was cleared before it
    // and that c.test was not tried after it.
    if (method == "Storage.clearDataForDomain" && params["domain"] == "b.test") {
      return Json{{"error", {{"code", -32000}, {"message", "boom"}}}};
    }
    return Json{{"result", Json::object()}};
  };
  auto r = clear("siteStorage", Json{{"domains", {"a.test", "b.test", "c.test"}}});
  ASSERT_FALSE(r);
  const auto calls = sent("Storage.clearDataForDomain");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Json{{"domain", "a.test"}, {"storageTypes", kSiteStorageTypes}}));
  EXPECT_EQ(calls[1]["domain"], "b.test");
}

TEST_F(ScriptedBrowser, NothingIsDeletedWhenACookieInScopeIsMalformedAndPartitionedOnesKeepTheirKey) {
  Json cookies;
  // Captures cookies by reference, so assigning it again below changes what the scripted browser
  // lists for the second clearing.
  answer = [&](const std::string& method, const Json&) {
    if (method == "Network.getAllCookies") return Json{{"result", {{"cookies", cookies}}}};
    return Json{{"result", Json::object()}};
  };
  // The valid cookie comes first: code that checked and deleted one by one would already have
  // removed it on reaching the numeric name.
  cookies = Json::array({{{"name", "ok"}, {"domain", "a.test"}, {"path", "/"}},
                         {{"name", 5}, {"domain", ".a.test"}, {"path", "/"}}});
  auto r = clear("cookies", Json{{"domains", {"a.test"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cookie名称无效");
  EXPECT_TRUE(sent("Network.deleteCookies").empty()) << "the checks run before any deletion";

  // p belongs to a.test although it is partitioned under b.test, so it is in scope; the cookie's
  // own domain decides, not the site in its key.
  cookies = Json::array({{{"name", "p"}, {"domain", "a.test"}, {"path", "/x"}, {"partitionKey", {{"topLevelSite", "https://b.test"}}}},
                         {{"name", "other"}, {"domain", "b.test"}, {"path", "/"}}});
  ASSERT_TRUE(clear("cookies", Json{{"domains", {"a.test"}}}));
  const auto deleted = sent("Network.deleteCookies");
  ASSERT_EQ(deleted.size(), 1u);
  // The partition key is passed on unchanged, because it is part of what identifies a partitioned
  // cookie.
  EXPECT_EQ(deleted[0], (Json{{"domain", "a.test"}, {"name", "p"}, {"partitionKey", {{"topLevelSite", "https://b.test"}}},
                              {"path", "/x"}}));
}

}  // namespace
}  // namespace vorlix::attached_accounts
