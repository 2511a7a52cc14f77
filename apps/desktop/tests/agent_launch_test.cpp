// `launch_browser_agent` through the dispatcher against the stateful loopback cloud and
// Debian's chromium: the profile looked up, the launch authorised, the cloud's record
// launched under its browser session, renewed on a clock the test moves, and ended once
// when the launch fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "account_services.h"
#include "launch_fixture.h"
#include "command_caller.h"
#include "agent_launch.h"
#include "commands.h"
#include "running_browsers.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/manual_clock.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testsupport::ClaimCloud;
using testsupport::Reply;

using testing::Answer;
using testing::eventually;
using testing::store_session;

// The sentence of a launch command's rejection, the JSON text {"code", "message"}.
std::string message_of(const Json& rejection) {
  // Takes either shape: a string is returned as it is, an object gives its "message" or "" when it
  // has none, and another kind is dumped, so a failed comparison shows what came.
  if (rejection.is_string()) return rejection.get<std::string>();
  return rejection.is_object() ? rejection.value("message", "") : rejection.dump();
}

// Ends in the id that launch_reply() gives as launchSession. The two must stay the same, or the
// "/heartbeat" and "/end" answers set in SetUp() would not match what the app asks.
constexpr char kSessions[] = "/api/v1/browser-sessions/s-1";

// Sets up a signed-in user and a cloud on which a launch succeeds. A test replaces one answer,
// starts the call through `caller`, then reads the requests the fake cloud recorded.
class AgentLaunch : public ::testing::Test {
 public:
  // Runs before the test as usual, and the table tests also call it at the top of each case to put
  // back the stored session and default answers that the case before replaced. What is added here
  // must therefore bear being run many times.
  void SetUp() override {
    ::setenv("VORLIX_PRODUCTION_API_BASE", cloud.api().c_str(), 1);
    ::setenv("VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).c_str(), 1);
    ::unsetenv("BROWSER_KIND");
    // The expiry must lie well ahead: a session with 20 s left is treated as signed out, as the
    // "session about to expire" case shows.
    store_session(token, session::now_ms() + 3600 * 1000);
    // The answers form a chain: shop-7 gives profile p-a1, whose launch gives session s-1 and
    // seller account a1; then come that session's renewal and end, and the profile's state policy.
    // Changing an id in one link means changing it in the next.
    cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", Reply::json(200, R"({"browserProfileId":"p-a1"})"));
    cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply::json(200, launch_reply().dump()));
    cloud.fake.on("POST", std::string(kSessions) + "/heartbeat", Reply::json(200, "{}"));
    cloud.fake.on("POST", std::string(kSessions) + "/end", Reply::json(200, "{}"));
    cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy",
                  Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})"));
  }
  // Looks under "a1", the seller account the cloud names, since the browser is not registered
  // under "shop-7". The pid check matters because kill() with 0 would signal the test's own
  // process group. waitpid() reaps the killed browser so that it does not stay as a zombie.
  void TearDown() override {
    if (auto entry = browser_registry::get_browser_state("a1"); entry && entry->pid > 0) {
      ::kill(static_cast<pid_t>(entry->pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(entry->pid), nullptr, 0);
    }
    // Shut down before the variables are unset, so that work still running in the app keeps the
    // loopback cloud and the headless browser as its settings.
    caller.shut_down();
    ::unsetenv("VORLIX_BROWSER_PATH");
    ::unsetenv("VORLIX_PRODUCTION_API_BASE");
  }

  // What the cloud answers a launch authorisation with: the account's launch record,
  // with members only this machine may decide.
  Json launch_reply() const {
    // manualLogin is true because with false the login preflight refuses this launch. userDataDir
    // and temporary are planted: the launch must ignore both, and the first test checks that the
    // directory was never made.
    return {{"profileId", "p-a1"},
            {"launchSession", {{"id", "s-1"}}},
            {"sellerAccountId", "a1"},
            {"manualLogin", true},
            {"networkMode", "direct"},
            {"userDataDir", (bin.path() / "cloud-chosen").string()},
            {"temporary", true}};
  }

  // Returns while the launch is still running, so a test can move the clock or release a held
  // answer before it waits for the result.
  testing::Caller::Pending start(const std::string& account, Json config) {
    return caller.start("launch_browser_agent", Json{{"accountId", account}, {"config", std::move(config)}});
  }

  // Blocks until the launch is answered, so it suits cases where nothing has to happen during the
  // call.
  Answer call(const std::string& account, Json config) {
    return caller.answer("launch_browser_agent", Json{{"accountId", account}, {"config", std::move(config)}});
  }

  // A profile equal to the account id means that the profile is not known, and the app asks the
  // cloud for it. So ("shop-7", "shop-7") leads to a lookup, while ("p-a1", "shop-7") goes
  // straight to the launch authorisation.
  static Json config(const std::string& profile, const std::string& account) {
    return {{"fingerprintArgs", Json::array()}, {"proxyArgs", Json::array()}, {"userAgent", ""},
            {"recommendedCdpPort", 0},          {"profileId", profile},      {"accountId", account}};
  }

  std::size_t heartbeats() const { return cloud.fake.requests_to(std::string(kSessions) + "/heartbeat").size(); }

  testsupport::TempHome home;
  testsupport::TempDir bin;
  testsupport::TempDir data;
  ClaimCloud cloud;
  std::string token = testing::user_token();
  // Shared with the app's agent launches through services(), so session renewals come due when a
  // test advances it and not as real time passes.
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();

 private:
  // Runs while `caller` is being initialised and reads `cloud` and `clock`. Members are
  // initialised in the order they are declared, so those two must stay above `caller`.
  CommandServices services() {
    CommandServices s;
    s.cloud.production = cloud_client::Endpoint(cloud.api());
    s.agent_launches.clock = clock;
    return s;
  }

 public:
  // Declared last, so it is also destroyed first, while the cloud, the clock and the temporary
  // directories it was given still exist.
  testing::Caller caller{services(), {.pools = {.io = 2, .blocking = 6},
                                      .app = testing::app_with_data(data.path()),
                                      .answer_limit = std::chrono::seconds(300)}};
};

// The caller knows only the account: the cloud names its profile and, in the launch
// record, the seller account the browser runs for. The launch is held at the state
// policy for two renewal periods.
TEST_F(AgentLaunch, LooksUpLaunchesRenewsWhileItRunsAndRecordsTheBrowser) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  // The fake cloud holds the policy answer back until this flag is set, which stops the launch at
  // a known point: session authorised, browser not yet started.
  auto released = std::make_shared<std::atomic<bool>>(false);
  Reply held = Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})");
  held.held_until = released;
  cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy", held);

  auto answer = start("shop-7", config("shop-7", "shop-7"));
  ASSERT_TRUE(eventually([&] { return !cloud.fake.requests_to("/api/v1/browser-states/p-a1/access-policy").empty(); }))
      << "the launch never reached the state policy";
  // The renewal must already be asleep on the clock before time is moved. A sleep begun after the
  // advance would count from the later time, and the expected beat would not come due.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(heartbeats(), 0u) << "the first renewal comes after 30 s, not at once";
  for (std::size_t beat = 1; beat <= 2; ++beat) {
    // One period per round, then a wait for the beat and for the next sleep: round 1 must end with
    // one heartbeat and round 2 with two. Advancing again before the new sleep begins could lose a
    // beat.
    clock->advance(kSessionRenewalEvery);
    ASSERT_TRUE(eventually([&] { return heartbeats() == beat; })) << "renewal " << beat;
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  released->store(true);

  const auto done = answer.wait();
  ASSERT_TRUE(done.ok) << done.value.dump();
  Json info = done.value;  // a missing member reads as null
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; })) << "the renewal outlived the call";
  // Three more periods pass with nobody asleep on the clock. A renewal still alive would push the
  // count past the two beats seen during the launch.
  clock->advance(kSessionRenewalEvery * 3);
  EXPECT_EQ(heartbeats(), 2u);
  for (const auto& beat : cloud.fake.requests_to(std::string(kSessions) + "/heartbeat")) {
    EXPECT_EQ(beat.headers.at("authorization"), "Bearer " + token);
  }

  // Looked up, authorised, launched under the cloud's session, never ended.
  const auto lookups = cloud.fake.requests_to("/api/v1/seller/shops/shop-7");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].headers.at("authorization"), "Bearer " + token);
  const auto launches = cloud.fake.requests_to("/api/v1/browser-profiles/p-a1/launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].body, "{}");
  // The collection path without an id is where a session would be opened. The agent launch must
  // run under s-1, which the authorisation already gave it.
  EXPECT_TRUE(cloud.fake.requests_to("/api/v1/browser-sessions").empty()) << "the launch opened a session of its own";
  EXPECT_TRUE(cloud.fake.requests_to(std::string(kSessions) + "/end").empty());

  // Under the seller account the cloud named.
  auto entry = browser_registry::get_browser_state("a1");
  // The call named "shop-7", but the record is kept under "a1", the sellerAccountId of the launch
  // reply.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->session_id, "s-1");
  EXPECT_EQ(info["accountId"], "a1");
  EXPECT_EQ(info["profileId"], "p-a1");
  EXPECT_EQ(info["pid"], entry->pid);
  EXPECT_EQ(info["cdpPort"], entry->cdp_port);
  EXPECT_EQ(info["status"], "ready");
  EXPECT_EQ(info["launchedBy"], launch::kLauncherMarker);
  EXPECT_NE(info["startedAt"].get<std::uint64_t>(), 0u);
  // The profile directory and a throw-away profile are not the cloud's to choose.
  EXPECT_NE(info["userDataDir"], (bin.path() / "cloud-chosen").string());
  EXPECT_FALSE(fs::exists(bin.path() / "cloud-chosen"));
  // The default is true so that a record lacking the member fails the check instead of passing as
  // false.
  EXPECT_EQ(browser_registry::read_shared_state()["a1"].value("temporary", true), false);
  auto listed = caller.account->running.get("a1");
  ASSERT_TRUE(listed);
  // The app's list of running browsers must hold the very object the call returned, member for
  // member.
  EXPECT_EQ(listed->to_json(), info);

  // The DevTools URL is the browser's own endpoint: a client can talk to it.
  const auto cdp_url = info["cdpUrl"].get<std::string>();
  EXPECT_TRUE(cdp_url.starts_with("ws://127.0.0.1:" + std::to_string(entry->cdp_port) + "/devtools/browser/"))
      << cdp_url;
  // A real DevTools call over the returned URL; the prefix check above would also pass for a URL
  // on which no browser answers.
  auto version = testsupport::block_on(testsupport::devtools_call(cdp_url, "Browser.getVersion", Json::object()));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_TRUE(version->contains("product")) << version->dump();
}

// The refusal comes at the state policy, after the cloud has given session s-1 and the launch has
// begun, so the app must end that session. Failures before this point leave it alone, as the next
// test checks.
TEST_F(AgentLaunch, AFailedLaunchEndsTheSessionOnceWithTheLaunchsOwnText) {
  cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy", Reply::json(403, "{}"));
  const auto answer = call("shop-7", config("p-a1", "shop-7"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, "ACCESS_DENIED") << answer.value.dump();
  EXPECT_EQ(answer.value, "账号状态授权被拒绝 (403 Forbidden)") << answer.value.dump();
  const auto ends = cloud.fake.requests_to(std::string(kSessions) + "/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].body, "{}");
  EXPECT_EQ(ends[0].headers.at("authorization"), "Bearer " + token);
  EXPECT_TRUE(cloud.fake.requests_to("/api/v1/seller/shops/shop-7").empty()) << "a known profile is not looked up";
  EXPECT_FALSE(caller.account->running.get("a1"));
  // The end of the renewal may come slightly after the answer, so it is waited for and not read
  // once.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; })) << "the renewal outlived the call";
}

// Every way the call ends before the browser launch: its text, what the cloud was asked,
// and no session end (the cloud lets an unused session expire).
TEST_F(AgentLaunch, StepsBeforeTheLaunchEndTheCallWithTheirText) {
  struct Case {
    std::string name;
    // Gets the fixture after SetUp() has restored the defaults, and changes just what makes this
    // case fail.
    std::function<void(AgentLaunch&)> arrange;
    std::string profile;  // the config's; "shop-7" asks the cloud
    std::string text;
    std::optional<std::string> authorised;  // the profile whose launch was asked, if any
  };
  const Reply refused = Reply::json(403, "{}");
  // The rows follow the order of the call: stored session, profile lookup, launch authorisation,
  // then the reading of its reply. Each row lets the earlier steps succeed, so its text can only
  // come from the step it breaks.
  const std::vector<Case> cases = {
      {"no session", [](auto&) { ASSERT_TRUE(session::store::clear()); }, "shop-7", "请先登录客户端", std::nullopt},
      {"session about to expire", [](auto& t) { store_session(t.token, session::now_ms() + 20 * 1000); }, "shop-7",
       "请先登录客户端", std::nullopt},
      {"lookup unanswered",
       [](auto& t) { t.cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", Reply{.drop = true}); }, "shop-7",
       "账号环境读取失败", std::nullopt},
      {"lookup refused",
       [&](auto& t) { t.cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", refused); }, "shop-7",
       "无权访问该账号环境", std::nullopt},
      {"lookup not JSON", [](auto& t) { t.cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", Reply::json(200, "<x>")); },
       "shop-7", "账号响应无效", std::nullopt},
      {"lookup without a profile",
       [](auto& t) {
         // A profile id must be text. The number 7 counts as no profile, so the call ends before
         // any launch is authorised.
         t.cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", Reply::json(200, R"({"browserProfileId":7})"));
       },
       "shop-7", "账号未绑定环境", std::nullopt},
      {"unknown account keeps its id as the profile",
       [&](auto& t) {
         // A 404 does not end the call as a 403 does: the account id itself becomes the profile.
         // The launch of "shop-7" is refused here so that the case stops right after showing which
         // profile was asked for.
         t.cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", Reply::json(404, "{}"));
         t.cloud.fake.on("POST", "/api/v1/browser-profiles/shop-7/launch", refused);
       },
       "shop-7", "启动策略校验失败（403 Forbidden）", "shop-7"},
      {"a profile given is not looked up",
       [&](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-9/launch", Reply::json(429, "{}")); },
       "p-9", "启动策略校验失败（429 Too Many Requests）", "p-9"},
      {"launch unanswered",
       [](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply{.drop = true}); }, "shop-7",
       "启动授权请求失败", "p-a1"},
      {"launch reply not JSON",
       [](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply::json(200, "ok")); },
       "shop-7", "启动响应无效", "p-a1"},
      {"launch reply without session id",
       [](auto& t) {
         // The session id must be text too: 5 is treated like a missing id, although the cloud
         // answered 200 and the profile is valid.
         t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch",
                         Reply::json(200, R"({"profileId":"p-a1","launchSession":{"id":5}})"));
       },
       "shop-7", "缺少启动租约", "p-a1"},
      {"home page not a URL",
       [](auto& t) {
         // Starts from the valid reply and changes one member, so nothing else in the record can
         // cause the failure.
         Json reply = t.launch_reply();
         reply["homePageUrl"] = "/relative";
         t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply::json(200, reply.dump()));
       },
       "shop-7", "首页地址无效", "p-a1"},
      {"record unreadable",
       [](auto& t) {
         // Text where a boolean belongs makes the whole record unreadable; it is not taken as
         // true.
         Json reply = t.launch_reply();
         reply["manualLogin"] = "yes";
         t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply::json(200, reply.dump()));
       },
       "shop-7", "启动参数无效", "p-a1"},
  };
  for (const auto& c : cases) {
    SetUp();
    // The fake cloud serves all the cases, so its recorded requests are dropped here and the
    // counts below belong to this case alone.
    cloud.fake.clear_requests();
    c.arrange(*this);
    const auto answer = call("shop-7", config(c.profile, "shop-7"));
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(message_of(answer.value), c.text) << c.name << ": " << answer.value.dump();
    const auto asked_launch = [&](const std::string& profile) {
      return cloud.fake.requests_to("/api/v1/browser-profiles/" + profile + "/launch").size();
    };
    if (c.authorised) {
      EXPECT_EQ(asked_launch(*c.authorised), 1u) << c.name;
    } else {
      // Without an authorisation neither candidate may have been asked: p-a1, which the lookup
      // names, or shop-7, the fallback after a 404.
      EXPECT_EQ(asked_launch("p-a1") + asked_launch("shop-7"), 0u) << c.name;
    }
    // The stored session is checked before the cloud is asked anything, so a signed-out case
    // expects no lookup. A signed-in one expects a lookup just when its profile is the account id:
    // one for "shop-7", none for "p-9".
    const bool signed_in = c.text != "请先登录客户端";
    EXPECT_EQ(cloud.fake.requests_to("/api/v1/seller/shops/shop-7").size(), signed_in && c.profile == "shop-7" ? 1u : 0u)
        << c.name;
    EXPECT_TRUE(cloud.fake.requests_to(std::string(kSessions) + "/end").empty()) << c.name;
    // No request for the runtime of a1 shows that the call stopped before it tried to claim the
    // account.
    EXPECT_TRUE(cloud.fake.requests_to("/api/v1/seller/accounts/a1/runtime/acquire").empty()) << c.name;
  }
}

// The agent launch as the batch runner calls it: each failure names the step that stopped
// it and keeps that step's own kind, from the agent's own steps through the login
// preflight to the launch engine's, beside the text the page is given.
TEST_F(AgentLaunch, FailuresKeepTheirStepAndKindForNativeCallers) {
  using access_policy::StatePolicyError;
  using cloud_client::CloudErrc;
  using launch::LaunchError;
  using Step = LaunchError::Step;
  using Kind = LaunchError::Kind;
  struct Case {
    std::string name;
    std::function<void(AgentLaunch&)> arrange;
    Step step;
    Kind kind;
    // Holds std::monostate where the failure has no underlying error, so the comparison also
    // proves that none was reported.
    LaunchError::Cause cause;
    std::string text;  // empty: the preflight's own
  };
  // Makes the cloud authorise the launch with one member of the reply replaced. The rows below
  // capture it by reference, so it must outlive the table.
  const auto launch_reply_with = [](AgentLaunch& t, const char* key, Json value) {
    Json reply = t.launch_reply();
    reply[key] = std::move(value);
    t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply::json(200, reply.dump()));
  };
  const std::vector<Case> cases = {
      {"no session", [](auto&) { ASSERT_TRUE(session::store::clear()); }, Step::request, Kind::signed_out,
       std::monostate{}, "请先登录客户端"},
      {"lookup refused", [](auto& t) { t.cloud.fake.on("GET", "/api/v1/seller/shops/shop-7", Reply::json(403, "{}")); },
       Step::authorise, Kind::cloud, CloudErrc::rejected, "无权访问该账号环境"},
      {"launch reply not JSON",
       [](auto& t) { t.cloud.fake.on("POST", "/api/v1/browser-profiles/p-a1/launch", Reply::json(200, "ok")); },
       Step::authorise, Kind::bad_reply, CloudErrc::bad_reply, "启动响应无效"},
      {"launch reply without session id", [&](auto& t) { launch_reply_with(t, "launchSession", Json{{"id", 5}}); },
       Step::authorise, Kind::lease_missing, std::monostate{}, "缺少启动租约"},
      {"the login preflight refuses", [&](auto& t) { launch_reply_with(t, "manualLogin", false); }, Step::preflight,
       Kind::preflight, std::monostate{}, ""},
      {"the state policy refused",
       [](auto& t) { t.cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy", Reply::json(403, "{}")); },
       Step::policy, Kind::policy, StatePolicyError::Kind::refused, "账号状态授权被拒绝 (403 Forbidden)"},
  };
  // A separate set of agent launches, since this test bypasses the dispatcher. It needs the same
  // loopback cloud and manual clock as the fixture's own.
  auto agents = std::make_shared<AgentLaunches>();
  agents->cloud.production = cloud_client::Endpoint(cloud.api());
  agents->clock = clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    auto config_read = launch::LaunchConfig::from_json(config("shop-7", "shop-7"));
    ASSERT_TRUE(config_read);
    CallContext ctx{caller.app, nullptr, Args{}, caller.run_time(), *caller.account};
    // Calling the launch directly gives back the LaunchError itself, with the step, kind and cause
    // that the page's answer does not spell out.
    auto launched = testsupport::block_on(launch_browser_agent(ctx, agents, "shop-7", std::move(*config_read)));
    ASSERT_FALSE(launched);
    const LaunchError& e = launched.error();
    EXPECT_EQ(e.step, c.step);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.cause, c.cause);
    if (c.kind == Kind::preflight) {
      ASSERT_TRUE(e.preflight);
      // The preflight writes its own code and sentence, so the test asks for a code that is not
      // empty and for a message equal to the failure's JSON, without fixing the wording.
      EXPECT_FALSE(e.preflight->to_json().value("code", std::string{}).empty());
      EXPECT_EQ(e.message, e.preflight->to_json().dump()) << "the page's text is the failure as JSON";
    } else {
      EXPECT_EQ(e.message, c.text);
    }
    // A case that got as far as claiming a1 leaves a coordinator and a holder in the cloud.
    // Closing it and waiting for the holder to go lets the next case start unclaimed; cases that
    // stopped earlier have no holder and pass at once.
    if (auto co = caller.account->sync.find("a1")) co->closed();
    ASSERT_TRUE(eventually([&] { return !cloud.account("a1").holder.has_value(); }));
  }
  // Closed first, then waited for, so that background work left by the launches ends before the
  // fixture it uses is torn down.
  agents->tasks->close();
  EXPECT_TRUE(agents->tasks->wait_idle(std::chrono::seconds(30)));
}

// The browser's DevTools port as the registry records it: a value that is no port is
// refused, never cut down to 16 bits (74758 would be 9222).
TEST(AgentLaunchRegistry, TakesOnlyAUsableRecordedPort) {
  struct Case {
    const char* name;
    Json port;
    // The port expected back, or nullopt when the whole entry must be refused, even though its URL
    // and pid are usable.
    std::optional<std::uint16_t> read;
  };
  const Case cases[] = {
      {"a port", 9222, 9222},
      {"the highest port", 65535, 65535},
      {"past 16 bits", 74758, std::nullopt},
      {"zero", 0, std::nullopt},
      {"negative", -1, std::nullopt},
      {"text", "9222", std::nullopt},
      {"absent", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no entry written by the case before can be read.
    testsupport::TempHome home;
    Json entry = {{"accountId", "a1"}, {"cdpUrl", "ws://127.0.0.1:9222/devtools/browser/x"}, {"pid", 42}};
    // A null in the table means that the member is left out of the entry, not that a JSON null is
    // written.
    if (!c.port.is_null()) entry["cdpPort"] = c.port;
    ASSERT_TRUE(browser_registry::write_shared_state({{"a1", entry}})) << c.name;
    auto got = registered_browser("a1");
    EXPECT_EQ(got ? std::optional<std::uint16_t>(got->cdp_port) : std::nullopt, c.read) << c.name;
  }
  testsupport::TempHome empty;
  EXPECT_FALSE(registered_browser("a1")) << "no entry";
}

// The cloud's reply as it is launched: only the cloud's members, the app's own values,
// and the token only on the production API's own site.
TEST(AgentLaunchReply, TakesTheCloudsMembersAndWritesTheAppsOwn) {
  const cloud_client::Endpoint production("https://api.vorlix.test/api/v1");
  // Mixes members the launch may take from the cloud, such as networkMode and urlPolicy, with ones
  // it must not, such as accountId, apiToken and userDataDir. The planted values differ from the
  // expected ones, so a member that slips through shows up below.
  const Json reply = {{"profileId", "p1"},
                      {"launchSession", {{"id", "s1"}, {"leaseSeconds", 60}}},
                      {"networkMode", "direct"},
                      {"browserKind", "morvane"},
                      {"accountDisplayName", "Shop"},
                      {"lockHomeTab", true},
                      {"urlPolicy", {{"mode", "deny"}}},
                      {"accountId", "other"},
                      {"apiBase", "https://evil.test/api/v1"},
                      {"apiToken", "cloud-token"},
                      {"enterpriseId", "e9"},
                      {"userDataDir", "/etc"},
                      {"temporary", true},
                      {"marketExtensions", Json::array({Json::array({"/home/u/.ssh", nullptr})})},
                      {"extensionSync", {{"userId", "u"}, {"strategy", "monolithic"}}}};
  auto params = launch_params_from_reply(reply, "a1", production, "tok");
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(params->account_id, "a1");
  // Account, API base and token come from the arguments, not from the reply's "other", "evil.test"
  // and "cloud-token".
  EXPECT_EQ(params->api_base, "https://api.vorlix.test/api/v1");
  EXPECT_EQ(params->api_token, "tok");
  // Members with no value from the app are left empty or unset: the cloud's "e9", its directory
  // and its extension lists are dropped, not passed on.
  EXPECT_EQ(params->enterprise_id, "");
  EXPECT_FALSE(params->extension_sync);
  EXPECT_FALSE(params->user_data_dir);
  EXPECT_FALSE(params->temporary);
  EXPECT_TRUE(params->market_extensions.empty());
  EXPECT_EQ(params->profile_id, "p1");
  EXPECT_EQ(params->launch_session, (Json{{"id", "s1"}, {"leaseSeconds", 60}}));
  EXPECT_EQ(params->network_mode, "direct");
  EXPECT_EQ(params->browser_kind, "morvane");
  EXPECT_EQ(params->account_display_name, "Shop");
  EXPECT_EQ(params->lock_home_tab, true);
  EXPECT_EQ(params->url_policy, (Json{{"mode", "deny"}}));

  struct Case {
    const char* name;
    Json home;
    std::optional<std::string> launched;
  };
  const Case homes[] = {
      {"production site", "https://api.vorlix.test/home", "https://api.vorlix.test/home?token=tok"},
      {"query kept first", "https://api.vorlix.test/h?x=1#f", "https://api.vorlix.test/h?x=1&token=tok#f"},
      {"another site gets no token", "https://shop.example/home?x=1", "https://shop.example/home?x=1"},
      {"same host over http gets no token", "http://api.vorlix.test/home", "http://api.vorlix.test/home"},
      {"user part naming the site gets no token", "https://api.vorlix.test@evil.test/",
       "https://api.vorlix.test@evil.test/"},
      {"null passed through", nullptr, std::nullopt},
      {"a number cannot be read", 5, std::nullopt},
  };
  for (const auto& c : homes) {
    Json with_home = reply;
    with_home["homePageUrl"] = c.home;
    auto read = launch_params_from_reply(with_home, "a1", production, "tok");
    // A home page of the wrong type fails the whole reply, so there are no parameters to compare
    // and the row's `launched` is not used.
    if (c.home.is_number()) {
      EXPECT_FALSE(read) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->home_page_url, c.launched) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::desktop
