// The login assistant against a real chromium showing fixture sign-in pages (every
// host name mapped to a loopback HTTPS server), the fake cloud for the login package
// and the codes, the account's sync coordinator in a registry of the test's own, and a
// clock the test moves by hand, so the 1 s rhythm and the 10 s / 30 s windows cost nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "vorlix/testsupport/manual_wall_clock.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/preflight_failure.h"
#include "vorlix/login_assistant/failure_message.h"
#include "vorlix/login_work/generations.h"
#include "vorlix/login_work/login_lock.h"
#include "vorlix/login_assistant/commands.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/fixture_browser.h"
#include "vorlix/testsupport/https_pages.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"
#include "test_paths.h"

namespace vorlix::login_assistant {
namespace {

using testsupport::eventually;
using testsupport::ManualWallClock;
using json::Json;
using testsupport::block_on;
using testsupport::Reply;
using namespace std::chrono_literals;

constexpr char kUser[] = "seller@example.com";
constexpr char kPassword[] = "Assist-Pass-9";
const std::string kSite = "https://sellercentral.amazon.com";

std::string token_of(const std::string& user) {
  const Json payload = {{"sub", user}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}};
  return testsupport::unsigned_jwt(payload);
}

Json package(std::string otp_type = "totp") {
  return {{"username", kUser},
          {"password", kPassword},
          {"otpType", otp_type},
          {"dsl",
           {{"steps", Json::array({{{"op", "goto"}, {"url", kSite + "/ap/signin"}}})},
            {"selectors", {{"login.emailInput", {"#ap_email"}}, {"login.passwordInput", {"#ap_password"}}}}}}};
}

struct State {
  std::string state;
  std::optional<std::string> reason;
  bool operator==(const State&) const = default;
};

// The pages are served once for the whole suite; every test has its own browser,
// cloud, registry and clock.
class Assistant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pages_ = new testsupport::HttpsPages(VORLIX_ASSIST_PAGES); }
  static void TearDownTestSuite() {
    delete pages_;
    pages_ = nullptr;
  }

  void SetUp() override {
    shop = std::string("shop-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    shop.resize(std::min<std::size_t>(shop.size(), 60));
    browser.emplace(pages_->port());
    if (browser->missing()) GTEST_SKIP() << browser->error();
    ASSERT_TRUE(browser->ok()) << browser->error();
    cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package", Reply::json(200, package().dump()));
    co = reg.begin(cookie_sync::SyncEnv{testsupport::run_time(), clock}, shop, "p-" + shop, std::nullopt, token,
                   true);
    co->bind_instance(cdp::BrowserInstance(browser->chromium().base(), browser->chromium().browser_ws()));

    env.rt = testsupport::run_time();
    env.clock = clock;
    env.production = cloud_client::Endpoint(cloud.base() + "/api/v1");
    env.host = registry_host(reg);
    env.host.verify_assistance = [this](std::string, std::string) -> asio::awaitable<Status> {
      std::function<void(int)> hook;
      int call = 0;
      bool ok = true;
      {
        std::lock_guard lock(mutex);
        call = ++entitlement_calls;
        hook = entitlement_hook;
        ok = entitled;
      }
      if (hook) hook(call);
      co_return ok ? Status{} : fail("账号同步服务器暂时不可用");
    };
    env.host.assistance_state = [this](std::string_view account, std::string_view state,
                                       std::optional<std::string_view> reason) {
      reg.assistance_state(account, state, reason);
      std::lock_guard lock(mutex);
      states.push_back({std::string(state), reason ? std::optional<std::string>(reason) : std::nullopt});
    };
    const auto warn = env.host.local_browser_warning;
    env.host.local_browser_warning = [this, warn](std::string_view account) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        hook = before_reconcile;
      }
      if (hook) hook();
      return warn(account);
    };
    env.read_session = [this] {
      std::lock_guard lock(mutex);
      return stored_session;
    };
    args = {shop, "ws://unused", cloud.base() + "/api/v1/", token, "en"};
  }

  void TearDown() override {
    if (running()) {
      (void)stop_login_assist(env, shop);
      EXPECT_TRUE(cycles_until([&] { return !running(); }));
    }
    // The test owns the assistants' group as the app's services do: the lock is freed
    // inside the task, a moment before the group hears that the task ended.
    env.tasks->close();
    EXPECT_TRUE(env.tasks->wait_idle(60s));
    if (co) co->closed();
  }

  // The shop's lock is held while an assistant task lives.
  bool running() const {
    auto probe = login_work::login_lock::acquire(env.locks, shop);
    return !probe.has_value();
  }

  Status start() { return block_on(start_login_assist(env, args)); }

  std::future<Status> start_async() {
    return asio::co_spawn(asio::make_strand(env.rt.io), start_login_assist(env, args), asio::use_future);
  }

  // Opens a tab; the assistant finds it in the browser's target list.
  std::string open(const std::string& url) {
    auto ws = browser->open(url);
    EXPECT_TRUE(ws) << ws.error().message;
    return ws ? *ws : std::string();
  }

  Json page(const std::string& ws, const std::string& expression) {
    auto value = browser->eval(ws, expression);
    return value ? *value : Json("<" + value.error().message + ">");
  }

  // Lets cycles run until `done` holds, moving the clock one cycle gap at a time.
  bool cycles_until(const std::function<bool()>& done, std::chrono::milliseconds step = 1s) {
    // Asleep first, then not done: the watcher cannot move before this advance.
    return eventually([&] {
      if (clock->sleeping(1s) > 0 && !done()) clock->advance(step);
      return done();
    });
  }
  bool sleeping_between_cycles() {
    return eventually([&] { return clock->sleeping(1s) == 1; });
  }

  std::vector<State> states_seen() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::optional<State> last_state() {
    std::lock_guard lock(mutex);
    if (states.empty()) return std::nullopt;
    return states.back();
  }
  std::size_t calls(const std::string& tail) const {
    return cloud.requests_to("/api/v1/seller/shops/" + shop + tail).size();
  }

  static inline testsupport::HttpsPages* pages_ = nullptr;
  testsupport::TempHome home;
  std::optional<testsupport::FixtureBrowser> browser;
  testsupport::FakeCloud cloud;
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(session::now_ms());
  sync_engine::Registry reg;
  std::shared_ptr<sync_engine::Coordinator> co;
  std::string shop;
  std::string token = token_of("u1");
  WatcherEnv env;
  AssistArgs args;

  std::mutex mutex;
  std::vector<State> states;
  int entitlement_calls = 0;
  bool entitled = true;
  std::function<void(int)> entitlement_hook;
  std::function<void()> before_reconcile;
  std::optional<session::Session> stored_session;
};

// ---- Start and stop -----------------------------------------------------------------

TEST_F(Assistant, StartAnswersOnceRunningAndASecondStartIsRefused) {
  ASSERT_TRUE(start());
  EXPECT_EQ(states_seen(), (std::vector<State>{{"starting", {}}, {"running", {}}}));
  EXPECT_EQ(reg.find(shop)->status().assistance, "running");
  EXPECT_TRUE(running());

  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kAssistAlreadyRunning);
  EXPECT_EQ(states_seen().size(), 2u) << "a refused start changes no state";

  // Stop: "stopped" at once; the watcher ends at its next check and then frees the lock.
  ASSERT_TRUE(stop_login_assist(env, shop));
  EXPECT_EQ(last_state(), (State{"stopped", {}}));
  EXPECT_EQ(reg.find(shop)->status().assistance, "stopped");
  ASSERT_TRUE(cycles_until([&] { return !running(); }));
  EXPECT_EQ(last_state(), (State{"stopped", {}}));

  // A stop for a shop without an assistant only moves the generation on; the next start runs.
  ASSERT_TRUE(stop_login_assist(env, shop));
  ASSERT_TRUE(start());
  EXPECT_EQ(last_state(), (State{"running", {}}));
}

TEST_F(Assistant, AStopWhileStartingEndsTheStartAsFailedAndStopped) {
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package",
           Reply{.status = 200, .body = package().dump(), .delay = 1500ms});
  auto started = start_async();
  ASSERT_TRUE(eventually([&] { return calls("/launch-login-package") == 1; }));
  ASSERT_TRUE(stop_login_assist(env, shop));
  auto answer = started.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, login_assistant::kAssistStartFailed);
  EXPECT_EQ(last_state(), (State{"stopped", {}}));
  EXPECT_TRUE(eventually([&] { return !running(); }));
  for (const auto& s : states_seen()) EXPECT_NE(s.state, "running");
}

TEST_F(Assistant, StartUpFailuresReachTheCallerAndTheStateInTheSameWords) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::string package_path = "/api/v1/seller/shops/" + shop + "/launch-login-package";
  const std::vector<Case> cases = {
      {"package without a user name",
       [&] {
         auto p = package();
         p.erase("username");
         cloud.on("GET", package_path, Reply::json(200, p.dump()));
       },
       login_assistant::assist_failure_message({login_assistant::AssistErrc::preflight, launch::preflight_failure::username_missing().code})},
      {"cloud refuses the package",
       [&] { cloud.on("GET", package_path, Reply::json(401, R"({"code":"AUTH_EXPIRED"})")); },
       login_assistant::assist_failure_message({login_assistant::AssistErrc::preflight, launch::preflight_failure::for_status(401).code})},
      {"the bound browser was replaced",
       [&] {
         co->bind_instance(cdp::BrowserInstance(
             browser->chromium().base(), browser->chromium().base().replace(0, 4, "ws") + "/devtools/browser/1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"));
       },
       "浏览器归属无法确认，登录辅助已暂停，请检查当前账号浏览器"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    co = reg.begin(cookie_sync::SyncEnv{testsupport::run_time(), clock}, shop, "p-" + shop, std::nullopt, token, true);
    co->bind_instance(cdp::BrowserInstance(browser->chromium().base(), browser->chromium().browser_ws()));
    cloud.on("GET", package_path, Reply::json(200, package().dump()));
    c.arrange();
    auto answer = start();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.expected);
    EXPECT_EQ(last_state(), (State{"paused", c.expected}));
    EXPECT_TRUE(eventually([&] { return !running(); }));
  }
  // The expected words themselves, not only their mapping.
  EXPECT_EQ(login_assistant::assist_failure_message({login_assistant::AssistErrc::preflight, launch::preflight_failure::for_status(401).code}),
            "客户端登录已过期或身份已变化，请重新登录后重试");
}

// ---- Running -----------------------------------------------------------------------

TEST_F(Assistant, FillsTheSignInPageAndPausesAndResumesByItsChecks) {
  // Read as every reader of the package reads it: a repeated key keeps its last value.
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package",
           Reply::json(200, R"({"username":"the-first-of-two",)" + package().dump().substr(1)));
  ASSERT_TRUE(start());
  const auto ws = open(kSite + "/ap/signin?f=assist&p=signin");
  ASSERT_TRUE(cycles_until([&] { return page(ws, "document.getElementById('ap_password').value") == Json(kPassword); }));
  EXPECT_EQ(page(ws, "document.getElementById('ap_email').value"), Json(kUser));
  EXPECT_EQ(page(ws, "window.__clicks"), Json::array()) << "nothing submitted";
  EXPECT_EQ(last_state(), (State{"running", {}}));

  // Entitlement refused: paused with its reason; back to running once it passes.
  {
    std::lock_guard lock(mutex);
    entitled = false;
  }
  ASSERT_TRUE(cycles_until([&] { return last_state() == State{"paused", kPausedEntitlement}; }));
  {
    std::lock_guard lock(mutex);
    entitled = true;
  }
  ASSERT_TRUE(cycles_until([&] { return last_state() == State{"running", {}}; }));

  // Another user signed in to the client: paused, and the package counts as unread.
  session::Session other;
  other.access_token = token_of("u2");
  other.expires_at = session::now_ms() + 3600000;
  {
    std::lock_guard lock(mutex);
    stored_session = other;
  }
  ASSERT_TRUE(cycles_until([&] { return last_state() == State{"paused", kPausedToken}; }));
}

TEST_F(Assistant, AnUnreadablePackageOnAnEligiblePagePauses) {
  ASSERT_TRUE(start());
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package", Reply::json(401, "{}"));
  const auto ws = open(kSite + "/ap/signin?f=assist&p=signin");
  ASSERT_TRUE(cycles_until([&] { return last_state() == State{"paused", kPausedPackage}; }));
  EXPECT_EQ(page(ws, "document.getElementById('ap_email').value"), Json(""));
  // A failed read is retried on the very next cycle, not 10 s later.
  const auto reads = calls("/launch-login-package");
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package", Reply::json(200, package().dump()));
  ASSERT_TRUE(cycles_until([&] { return calls("/launch-login-package") > reads; }));
  ASSERT_TRUE(cycles_until([&] { return page(ws, "document.getElementById('ap_email').value") == Json(kUser); }));
}

TEST_F(Assistant, ThePackageIsReadAgainEveryTenSecondsOrAtOnceWhenAskedOrOnANewDocument) {
  ASSERT_TRUE(start());
  const auto ws = open(kSite + "/ap/signin?f=assist&p=signin");
  ASSERT_TRUE(cycles_until([&] { return page(ws, "document.getElementById('ap_email').value") == Json(kUser); }));
  ASSERT_TRUE(sleeping_between_cycles());
  const auto reads = calls("/launch-login-package");
  // The same document: 9 more cycles read nothing.
  for (int i = 0; i < 9; ++i) {
    clock->advance(1s);
    ASSERT_TRUE(sleeping_between_cycles());
  }
  EXPECT_EQ(calls("/launch-login-package"), reads);
  ASSERT_TRUE(cycles_until([&] { return calls("/launch-login-package") == reads + 1; })) << "10 s later";

  // The front end asks for a refresh: the next cycle reads.
  ASSERT_TRUE(sleeping_between_cycles());
  ASSERT_TRUE(login_work::refresh_login_assist_cmd(env.generations, shop));
  clock->advance(1s);
  ASSERT_TRUE(sleeping_between_cycles());
  EXPECT_EQ(calls("/launch-login-package"), reads + 2);

  // A reload is a new document: read at once, and the new package's password is used.
  auto changed = package();
  changed["password"] = "Changed-Pass-5";
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package", Reply::json(200, changed.dump()));
  page(ws, "location.reload()");
  ASSERT_TRUE(cycles_until([&] { return page(ws, "document.getElementById('ap_password').value") == Json("Changed-Pass-5"); }));
  EXPECT_EQ(calls("/launch-login-package"), reads + 3);
}

TEST_F(Assistant, AnAuthenticatorCodeFromTheCloudReachesThePage) {
  cloud.on("POST", "/api/v1/seller/shops/" + shop + "/totp", Reply::json(200, R"({"code":"246810"})"));
  ASSERT_TRUE(start());
  const auto ws = open(kSite + "/ap/mfa?f=assist&p=totp");
  ASSERT_TRUE(cycles_until([&] { return page(ws, "document.getElementById('auth-mfa-otpcode').value") == Json("246810"); }));
  EXPECT_EQ(calls("/totp"), 1u);
  EXPECT_EQ(cloud.requests_to("/api/v1/seller/shops/" + shop + "/totp")[0].headers["authorization"], "Bearer " + token);
  EXPECT_EQ(page(ws, "window.__clicks"), Json::array()) << "the code form is not submitted";
}

TEST_F(Assistant, AnEmailCodeFromTheMailboxReachesThePage) {
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/launch-login-package", Reply::json(200, package("none").dump()));
  cloud.on("GET", "/api/v1/seller/shops/" + shop + "/email-otp", Reply::json(200, R"({"data":{"code":"135790"}})"));
  ASSERT_TRUE(start());
  const auto ws = open(kSite + "/ap/cvf/verify?f=assist&p=email_code");
  ASSERT_TRUE(cycles_until([&] { return page(ws, "document.getElementById('cvf-input-code').value") == Json("135790"); }));
  const auto polls = cloud.requests_to("/api/v1/seller/shops/" + shop + "/email-otp");
  ASSERT_FALSE(polls.empty());
  EXPECT_NE(polls[0].target.find("sinceMs="), std::string::npos);
}

TEST_F(Assistant, ACodeThatIsNotSixDigitsIsNotFilledAndNotAskedForAgainWithinThirtySeconds) {
  cloud.on("POST", "/api/v1/seller/shops/" + shop + "/totp", Reply::json(200, R"({"code":"12345"})"));
  ASSERT_TRUE(start());
  const auto ws = open(kSite + "/ap/mfa?f=assist&p=totp");
  ASSERT_TRUE(cycles_until([&] { return calls("/totp") == 1; }));
  // 29 s of cycles: no second request for the same page document.
  for (int i = 0; i < 29; ++i) {
    ASSERT_TRUE(sleeping_between_cycles());
    clock->advance(1s);
  }
  ASSERT_TRUE(sleeping_between_cycles());
  EXPECT_EQ(calls("/totp"), 1u);
  EXPECT_EQ(page(ws, "document.getElementById('auth-mfa-otpcode').value"), Json(""));
  ASSERT_TRUE(cycles_until([&] { return calls("/totp") == 2; }));
}

// Where a stop lands decides whether the page is only skipped (the watcher ends at the
// next cycle) or the watcher ends at once; no code goes in after any of them.
TEST_F(Assistant, AStopIsHonouredAtEveryCheckOfAPage) {
  enum class Where { before_reconcile, after_probe, after_code, before_fill };
  struct Case {
    std::string name;
    Where where;
    bool ends_at_once;
  };
  const std::vector<Case> cases = {
      {"before reconcile: page skipped", Where::before_reconcile, false},
      {"after the probe: watcher ends", Where::after_probe, true},
      {"after a code arrived: watcher ends", Where::after_code, true},
      {"after the re-checks, before the fill: page skipped", Where::before_fill, false},
  };
  const std::string totp = "/api/v1/seller/shops/" + shop + "/totp";
  const auto ws = open(kSite + "/ap/mfa?f=assist&p=totp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page(ws, "document.getElementById('auth-mfa-otpcode').value = ''");
    cloud.clear_requests();
    const auto generation = login_work::stop_generation(env.generations, shop).value();
    const auto cancel = [this] { (void)login_work::cancel_login_assist(env.generations, shop, {}); };
    {
      std::lock_guard lock(mutex);
      entitlement_calls = 0;
      entitlement_hook = nullptr;
      before_reconcile = nullptr;
      // Calls of the entitlement check in a cycle: 1 the cycle's, 2 before the page.
      if (c.where == Where::before_reconcile) entitlement_hook = [cancel](int call) { if (call == 2) cancel(); };
      // The check after the code arrived is the first one after the code request.
      if (c.where == Where::before_fill) {
        entitlement_hook = [this, cancel, totp](int) {
          if (cloud.requests_to(totp).size() == 1) cancel();
        };
      }
      if (c.where == Where::after_probe) before_reconcile = cancel;
    }
    if (c.where == Where::after_code) {
      cloud.on("POST", totp, [shop = shop, generations = env.generations](const testsupport::Recorded&) {
        (void)login_work::cancel_login_assist(generations, shop, {});
        return Reply::json(200, R"({"code":"246810"})");
      });
    } else {
      cloud.on("POST", totp, Reply::json(200, R"({"code":"246810"})"));
    }
    ASSERT_TRUE(start());
    ASSERT_TRUE(cycles_until([&] { return login_work::stop_generation(env.generations, shop).value() != generation; }));
    if (c.ends_at_once) {
      EXPECT_TRUE(eventually([&] { return !running(); }));
    } else {
      ASSERT_TRUE(sleeping_between_cycles());
      EXPECT_TRUE(running()) << "the page was skipped, the watcher goes on to its next cycle";
      clock->advance(1s);
      EXPECT_TRUE(eventually([&] { return !running(); }));
    }
    EXPECT_EQ(page(ws, "document.getElementById('auth-mfa-otpcode').value"), Json("")) << "no code went in";
    EXPECT_EQ(cloud.requests_to(totp).size(), c.where == Where::before_reconcile || c.where == Where::after_probe ? 0u : 1u);
  }
}

}  // namespace
}  // namespace vorlix::login_assistant
