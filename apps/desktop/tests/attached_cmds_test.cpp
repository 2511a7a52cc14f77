// The attached-account, clearing, focus and guard commands through the dispatcher, with
// a real chromium as the parent account's browser and the cloud as a loopback HTTPS fake
// trusted through its own certificate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account_services.h"
#include "commands.h"
#include "command_caller.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fixture_browser.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using json::Json;
using testsupport::FakeCloud;
using testsupport::Reply;

// The ids in both paths must match the parentId and linkId that the tests pass and the key that
// register_parent writes, or the scripted replies are not reached.
constexpr char kLink[] = "/api/v1/seller/shops/parent1/account-links/link1";
constexpr char kData[] = "/api/v1/seller/shops/parent1/browser-data";

using testing::Answer;

// The content type makes the browser render the body as a page, so the login fields exist as
// elements.
Reply html(std::string body) { return Reply{200, std::move(body), {{"content-type", "text/html"}}}; }

// Holds two HTTPS fakes: cloud answers the API calls, while pages serves the login page to the
// browser. Member order matters, since browser is built from the port of pages and caller,
// declared last, is destroyed first. SetUp points the app at cloud and registers the running
// browser as parent1's, so a test only has to script replies and call commands.
struct AttachedCommands : ::testing::Test {
  testsupport::TempHome home;
  FakeCloud cloud{testsupport::FakeCloudOptions{.tls = true}};
  FakeCloud pages{testsupport::FakeCloudOptions{.tls = true}};
  testsupport::Chromium browser{testsupport::every_host_at(pages.port())};
  testing::Caller caller{testing::later, {.pools = {.io = 2, .blocking = 6}, .answer_limit = std::chrono::seconds(90)}};

  std::string api() const { return cloud.base() + "/api/v1"; }

  void SetUp() override {
    ::setenv("VORLIX_PRODUCTION_API_BASE", "https://127.0.0.1/api/v1", 1);
    ::setenv("VORLIX_CLOUD_CA_FILE", cloud.ca_file().c_str(), 1);
    // The app reads its cloud settings when it starts: after the environment names them.
    caller.use({});
    // A fatal failure here keeps the test body from running without a browser; TearDown still
    // runs.
    ASSERT_TRUE(browser.ok()) << browser.error();
    pages.on("GET", "/login", html(R"(<input id="user"><input id="pass" type="password">)"));
    register_parent(Json(browser.port()), "sess-1");
  }
  void TearDown() override {
    // Shutting down comes first, so the environment is not changed while a command may still read
    // it.
    caller.shut_down();
    ::unsetenv("VORLIX_PRODUCTION_API_BASE");
    ::unsetenv("VORLIX_CLOUD_CA_FILE");
  }

  // Overwrites the whole entry for parent1. Port and session are taken as Json so that a case can
  // store unusable values, such as port 65536, which a typed parameter might not carry. A failed
  // ASSERT returns only from this helper, not from the test that called it.
  void register_parent(Json port, Json session_id) {
    ASSERT_TRUE(browser_registry::update_shared_state([&](browser_registry::SharedState& s) {
      s["parent1"] = Json{{"accountId", "parent1"}, {"profileId", "prof-1"}, {"sessionId", session_id},
                          {"cdpPort", port}, {"pid", browser.pid()}, {"temporary", false}};
      return true;
    }));
  }

  Answer call(const std::string& name, Json args) { return caller.answer(name, std::move(args)); }

  // Tests compare the whole list, which checks the number of requests as well as their content: a
  // second receipt would fail the comparison.
  std::vector<Json> bodies(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : cloud.requests_to(path)) out.push_back(Json::parse(r.body));
    return out;
  }

  // The default base ends in two slashes on purpose. The requests are still expected under kLink,
  // so the command has to drop them before it appends its path.
  Json open_args(std::string base = "") {
    return {{"parentId", "parent1"}, {"linkId", "link1"}, {"base", base.empty() ? api() + "//" : base}, {"jwt", "jwt-1"}};
  }

  // Scripts the replies for a full run: open hands out a ticket, consume trades it for the
  // credentials, and receipt takes the outcome. The profile prof-1 has to equal the one
  // register_parent stores, or the command stops after open. Calling this again replaces the
  // earlier replies, which the tests rely on.
  void script_grant(Json credentials) {
    cloud.on("POST", std::string(kLink) + "/open",
             Reply::json(200, Json{{"executionTicket", "tk-1"}, {"profileId", "prof-1"}}.dump()));
    cloud.on("POST", std::string(kLink) + "/consume", Reply::json(200, credentials.dump()));
    cloud.on("POST", std::string(kLink) + "/receipt", Reply::json(200, "{}"));
    cloud.on("POST", std::string(kLink) + "/heartbeat", Reply::json(200, "{}"));
  }

  static Json credentials(std::string login_url) {
    return {{"platform",
             {{"loginUrl", login_url},
              {"username", "#user"},
              {"password", "#pass"},
              {"cookieDomains", {"attached.test"}},
              {"origins", {"https://signin.attached.test"}}}},
            {"username", "seller@example.com"},
            {"password", "pw-1"}};
  }
};

TEST_F(AttachedCommands, OpenFillsThenReceiptsItsOutcome) {
  script_grant(credentials("https://signin.attached.test/login"));
  auto filled = call("open_attached_account_cmd", open_args());
  ASSERT_TRUE(filled.ok) << filled.value.dump();
  EXPECT_EQ(filled.value, "已在主账号环境打开并填充可识别的登录字段；请完成平台验证");
  EXPECT_EQ(bodies(std::string(kLink) + "/open"), (std::vector<Json>{Json{{"sessionId", "sess-1"}}}));
  // The inner parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas in the initializer would otherwise split the macro's arguments.
  EXPECT_EQ(bodies(std::string(kLink) + "/consume"),
            std::vector<Json>{(Json{{"executionTicket", "tk-1"}, {"sessionId", "sess-1"}})});
  EXPECT_EQ(bodies(std::string(kLink) + "/receipt"),
            std::vector<Json>{(Json{{"executionTicket", "tk-1"}, {"outcome", "filled"}, {"sessionId", "sess-1"}})});
  EXPECT_EQ(cloud.requests_to(std::string(kLink) + "/open")[0].headers.at("authorization"), "Bearer jwt-1");

  // A browser step that fails still gets its one receipt, and its own text wins.
  cloud.clear_requests();
  // The host elsewhere.test is not among the granted origins. That is found out only after the
  // ticket was consumed, which is why a receipt with the outcome "failed" is still due.
  script_grant(credentials("https://elsewhere.test/login"));
  auto failed = call("open_attached_account_cmd", open_args());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "登录入口不在账号授权来源内");
  EXPECT_EQ(bodies(std::string(kLink) + "/receipt"),
            std::vector<Json>{(Json{{"executionTicket", "tk-1"}, {"outcome", "failed"}, {"sessionId", "sess-1"}})});
}

TEST_F(AttachedCommands, OpenRefusesBeforeTheBrowserStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json args;
    std::string error;
    // Shows how far the command got: 0 means it stopped on its own checks, 1 after open and 2
    // after consume.
    std::size_t requests;
    int status = 0;  // the cloud's status beside the words, when it answered
  };
  const auto good = credentials("https://signin.attached.test/login");
  // The cases run in this order on one fixture and leave their registry entry and scripted replies
  // behind, so moving or removing one can change what the next one meets.
  const Case cases[] = {
      {"link id too long", [] {}, Json{{"parentId", "parent1"}, {"linkId", std::string(22, 'a')}, {"base", api()}, {"jwt", ""}},
       "账号标识无效", 0},
      {"plain http base", [] {}, open_args("http://127.0.0.1:1/api/v1"), "附加账号仅支持生产HTTPS API", 0},
      {"another https host", [] {}, open_args("https://localhost:1/api/v1"), "附加账号仅支持生产HTTPS API", 0},
      {"port 65536", [&] { register_parent(65536, "sess-1"); }, open_args(), "浏览器调试端口未就绪", 0},
      {"empty session", [&] { register_parent(Json(browser.port()), ""); }, open_args(), "浏览器会话未就绪", 0},
      {"grant refused",
       [&] {
         // Puts back a usable port and session after the two cases before it; the later cases
         // depend on this entry too.
         register_parent(Json(browser.port()), "sess-1");
         cloud.on("POST", std::string(kLink) + "/open", Reply::json(409, "{}"));
       },
       open_args(), "附加账号授权失败（409 Conflict），请检查授权、会话及同平台冲突", 1, 409},
      {"grant unreadable",
       [&] { cloud.on("POST", std::string(kLink) + "/open", Reply::json(200, "<html>")); },
       open_args(), "授权响应无效", 1, 200},
      {"another profile",
       [&] { cloud.on("POST", std::string(kLink) + "/open", Reply::json(200, R"({"profileId":"other"})")); },
       open_args(), "浏览器环境与授权不匹配", 1},
      {"credentials refused",
       [&] {
         // Replaces the open reply with the foreign profile left by the case before, so the run
         // gets as far as consume, whose reply is then overridden with 403.
         script_grant(good);
         cloud.on("POST", std::string(kLink) + "/consume", Reply::json(403, "{}"));
       },
       open_args(), "授权已失效，请重新打开", 2, 403},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    c.arrange();
    auto r = call("open_attached_account_cmd", c.args);
    EXPECT_FALSE(r.ok) << c.name;
    // A cloud refusal keeps its status beside the words.
    EXPECT_EQ(r.value.is_object() ? r.value.at("message") : r.value, c.error) << c.name;
    // A refusal that comes as plain text counts as status 0, the default in Case. The foreign
    // profile is such a case: the cloud answered 200, but the command itself refused.
    EXPECT_EQ(r.value.is_object() ? r.value.value("status", 0) : 0, c.status) << c.name << ": " << r.value;
    // Counts requests to all paths, so a stray receipt or heartbeat would show up here.
    EXPECT_EQ(cloud.requests().size(), c.requests) << c.name << ": no receipt, nothing further";
  }
}

// Clearing goes through authorize, the browser step and a receipt that repeats the operationId
// from the authorization. The replies stay in place between the calls, and each later part changes
// just the one it needs.
TEST_F(AttachedCommands, ClearingReceiptsItsOutcome) {
  cloud.on("POST", std::string(kData) + "/authorize",
           Reply::json(200, Json{{"profileId", "prof-1"}, {"operationId", "op-9"}, {"domains", {"attached.test"}}}.dump()));
  cloud.on("POST", std::string(kData) + "/receipt", Reply::json(200, "{}"));
  // No linkId is passed, and the authorize body is expected to carry it as an explicit null
  // instead of leaving the key out.
  auto cleared = call("clear_account_browser_data_cmd",
                      {{"parentId", "parent1"}, {"kind", "httpCache"}, {"base", api() + "/"}, {"jwt", "jwt-1"}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_EQ(cleared.value, "已清理当前浏览器数据；已打开的站点可能需要刷新");
  EXPECT_EQ(bodies(std::string(kData) + "/authorize"),
            std::vector<Json>{(Json{{"kind", "httpCache"}, {"linkId", nullptr}, {"sessionId", "sess-1"}})});
  EXPECT_EQ(bodies(std::string(kData) + "/receipt"),
            std::vector<Json>{(Json{{"operationId", "op-9"}, {"outcome", "succeeded"}})});

  cloud.clear_requests();
  // The unknown kind is refused only after authorize has opened operation op-9, so that operation
  // must still be closed with a "failed" receipt.
  auto unknown = call("clear_account_browser_data_cmd", {{"parentId", "parent1"}, {"linkId", "link1"}, {"kind", "all"},
                                                         {"base", api()}, {"jwt", "jwt-1"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "不支持的清理类型");
  EXPECT_EQ(bodies(std::string(kData) + "/receipt"),
            std::vector<Json>{(Json{{"operationId", "op-9"}, {"outcome", "failed"}})});

  // The clearing itself succeeds here; only its receipt is rejected. The command must then report
  // an error, with words that say the data was already cleared.
  cloud.on("POST", std::string(kData) + "/receipt", Reply::json(500, "{}"));
  auto unconfirmed = call("clear_account_browser_data_cmd",
                          {{"parentId", "parent1"}, {"kind", "httpCache"}, {"base", api()}, {"jwt", "jwt-1"}});
  EXPECT_FALSE(unconfirmed.ok);
  EXPECT_EQ(unconfirmed.value, "浏览器已执行清理，但服务器回执保存失败，请检查操作日志");

  cloud.clear_requests();
  // A foreign profile is refused before any clearing, and unlike the unknown kind it leaves no
  // receipt.
  cloud.on("POST", std::string(kData) + "/authorize", Reply::json(200, R"({"profileId":"other"})"));
  auto mismatch = call("clear_account_browser_data_cmd",
                       {{"parentId", "parent1"}, {"kind", "cookies"}, {"base", api()}, {"jwt", "jwt-1"}});
  EXPECT_EQ(mismatch.value, "清理环境不匹配");
  EXPECT_TRUE(cloud.requests_to(std::string(kData) + "/receipt").empty());
  EXPECT_EQ(call("clear_account_browser_data_cmd",
                 {{"parentId", "parent1"}, {"kind", "cookies"}, {"base", "http://127.0.0.1/api/v1"}, {"jwt", ""}})
                .value,
            "仅支持生产HTTPS API");
}

TEST_F(AttachedCommands, FocusBringsTheParentsPageForwardAndTheGuardChecksItsStart) {
  auto focused = call("focus_account_browser_cmd", {{"parentId", "parent1"}});
  EXPECT_TRUE(focused.ok) << focused.value.dump();
  EXPECT_EQ(focused.value, nullptr);
  // Port 0 stays registered for the rest of the test, and the last guard call depends on it as
  // well.
  register_parent(0, "sess-1");
  EXPECT_EQ(call("focus_account_browser_cmd", {{"parentId", "parent1"}}).value, "调试端口未就绪");
  // A well-formed id without a registry entry means the browser is not running, while an id with a
  // blank is refused as an invalid id.
  EXPECT_EQ(call("focus_account_browser_cmd", {{"parentId", "nobody"}}).value, "浏览器未运行");
  EXPECT_EQ(call("focus_account_browser_cmd", {{"parentId", "bad id"}}).value, "账号标识无效");
  // The registered port is already unusable, yet the answer is about HTTPS, which shows that the
  // base is checked before the port.
  EXPECT_EQ(call("start_account_guard_cmd", {{"accountId", "parent1"}, {"base", "http://127.0.0.1/api/v1"}, {"jwt", ""}})
                .value,
            "保护策略需要生产HTTPS API");
  // With an accepted base the guard gets as far as the port and stops at the 0 stored above.
  EXPECT_EQ(call("start_account_guard_cmd", {{"accountId", "parent1"}, {"base", api()}, {"jwt", ""}}).value, "端口未就绪");
}

}  // namespace
}  // namespace vorlix::desktop
