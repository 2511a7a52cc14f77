// The passkey commands through the dispatcher, against a scripted browser with the
// managed WebAuthn methods and the fake cloud as the production API.
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "account_services.h"
#include "commands.h"
#include "command_caller.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/process/command.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/fake_devtools.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

using json::Json;
using testsupport::Reply;
using testsupport::Send;

// Both the target list and the scripted frame tree report this address, so the two views of page
// T1 agree.
constexpr char kHomePage[] = "https://sellercentral.amazon.com/home";
// The shop id in this path is also the accountId that operation() sends and the key
// register_browser() writes; the three must change together.
constexpr char kPasskeys[] = "/api/v1/seller/shops/shop1/passkeys";

using testing::Answer;

// Each test first calls use_dispatcher() and register_browser(), then sends commands with call().
// The registry entry leads the command to the scripted browser's port, and the environment
// variable leads it to the fake cloud.
class PasskeyCommands : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("VORLIX_PRODUCTION_API_BASE", (cloud.base() + "/api/v1").c_str(), 1);
    // Nothing answers on this system bus: the operating system's confirmation is unavailable.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
    // The target id T1 is the one operation() asks for, and its debugger address points back to
    // this same fake, so the messages end up in answer().
    devtools.on_http("/json", {200, Json::array({{{"id", "T1"}, {"type", "page"}, {"url", kHomePage}, {"title", "SC"},
                                                  {"webSocketDebuggerUrl", devtools.ws("/devtools/page/T1")}}})
                                        .dump()});
    devtools.on_message([this](const std::string&, const Json& request) { return answer(request); });
    session::Session s;
    s.access_token = "user-token";
    s.refresh_token = "r";
    // One hour ahead in milliseconds (3,600 s x 1,000), so the token is still valid while a test
    // runs.
    s.expires_at = session::now_ms() + 3'600'000;
    s.updated_at = session::now_ms();
    s.updated_by = "test";
    ASSERT_TRUE(session::store::write_to(session::store::session_file(), s));
    for (const char* tail : {"/status", "/cancel"}) cloud.on("POST", std::string(kPasskeys) + tail, Reply::json(200, "{}"));
    // The profile id matches the one in register_browser(), and the rpId is a parent domain of the
    // home page's host as well as the rpId of the scripted credential.
    cloud.on("POST", std::string(kPasskeys) + "/begin",
             Reply::json(200, R"({"ticket":"tk","rpId":"amazon.com","profileId":"p1"})"));
    cloud.on("POST", std::string(kPasskeys) + "/store", Reply::json(200, R"({"id":"pk-1"})"));
  }
  // The caller stops first, while the fakes and the environment its commands may still use are in
  // place.
  void TearDown() override {
    caller_.shut_down();
    // Set only by the forced-stop test. The wait after the kill reaps the child, so no zombie is
    // left.
    if (sleeper) {
      (void)sleeper->kill(SIGKILL);
      (void)sleeper->wait();
    }
    ::unsetenv("VORLIX_PRODUCTION_API_BASE");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Scripts the browser's side of the DevTools protocol: each request gets one reply carrying its
  // own id, by which the protocol pairs the two. The method named in `failing` is tested first, so
  // that even a method with a scripted result can be made to fail.
  std::vector<Send> answer(const Json& request) {
    std::lock_guard lock(mutex);
    const std::string method = request.value("method", "");
    auto ok = [&](Json result) { return std::vector{Send::json({{"id", request.at("id")}, {"result", result}})}; };
    if (method == failing) {
      return std::vector{Send::json({{"id", request.at("id")}, {"error", {{"code", -32000}, {"message", "no"}}}})};
    }
    if (method == "Page.getFrameTree") return ok({{"frameTree", {{"frame", {{"url", kHomePage}}}}}});
    if (method == "WebAuthn.getManagedPolicy") return ok({{"managedRequestBindingVersion", 1}});
    if (method == "WebAuthn.addVirtualAuthenticator") return ok({{"authenticatorId", "a"}});
    if (method == "WebAuthn.getManagedRequest") return ok({{"requestId", "r"}});
    if (method == "WebAuthn.getCredentials") {
      return ok({{"credentials", {{{"credentialId", "bmV3"}, {"rpId", "amazon.com"}, {"privateKey", "UA"}, {"signCount", 0}}}}});
    }
    // Methods without a scripted result succeed with an empty object, among them the removal of
    // the authenticator unless `failing` names it.
    return ok(Json::object());
  }

  void use_dispatcher(CommandServices services) {
    caller_.use(std::move(services));
  }
  // An ASSERT in a helper returns from the helper only; the test itself goes on after a failed
  // write.
  void register_browser(std::uint32_t pid) {
    ASSERT_TRUE(browser_registry::write_shared_state(
        {{"shop1", Json{{"profileId", "p1"}, {"sessionId", "s1"}, {"cdpPort", devtools.port()}, {"pid", pid}}}}));
  }

  Answer call(const std::string& name, Json payload) { return caller_.answer(name, std::move(payload)); }

  static Json operation(const char* purpose) {
    return {{"accountId", "shop1"}, {"targetId", "T1"}, {"purpose", purpose}, {"name", "Work laptop"}};
  }

  testsupport::TempHome home;
  testsupport::FakeDevtools devtools;
  testsupport::FakeCloud cloud;
  // Guards `failing`, which a test sets on its own thread while answer() reads it on another.
  std::mutex mutex;
  std::string failing;
  std::optional<process::Child> sleeper;
  // Declared last and so destroyed first, before the fakes and the temporary home.
  testing::Caller caller_{testing::later, {.pools = {.io = 2, .blocking = 4}, .answer_limit = std::chrono::seconds(120)}};
};

TEST_F(PasskeyCommands, RegistersThroughTheDispatcherAfterTheConfirmation) {
  use_dispatcher({.confirm_presence = [] { return true; }});
  register_browser(1);

  auto listed = call("account_passkey_targets_cmd", {{"accountId", "shop1"}});
  ASSERT_TRUE(listed.ok) << listed.value;
  // The origin is the page's address without its path: /home is dropped.
  EXPECT_EQ(listed.value.dump(), R"([{"id":"T1","origin":"https://sellercentral.amazon.com","title":"SC"}])");

  auto done = call("manage_account_passkey_cmd", operation("register"));
  ASSERT_TRUE(done.ok) << done.value;
  // Comparing the dumped text also pins the order of the keys, which here is not alphabetical.
  EXPECT_EQ(done.value.dump(), R"({"state":"stored","id":"pk-1","message":"Passkey 已加密保存，请确认网站已完成添加"})");
  const auto store = cloud.requests_to(std::string(kPasskeys) + "/store");
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(Json::parse(store[0].body).at("name"), "Work laptop");
  EXPECT_EQ(store[0].headers.at("authorization"), "Bearer user-token");

  // The payload lacks `purpose`. The refusal must differ from the passkey code's own message for a
  // bad purpose, which shows that it came from reading the arguments.
  auto bad = call("manage_account_passkey_cmd", {{"accountId", "shop1"}, {"targetId", "T1"}});
  EXPECT_FALSE(bad.ok) << "purpose is required";
  EXPECT_NE(bad.value.get<std::string>(), passkeys::kPurposeInvalid) << "refused before the body runs";
}

TEST_F(PasskeyCommands, WithoutTheSystemsConfirmationNothingReachesTheCloud) {
  // With no confirm_presence given, the command falls back on the system's confirmation, which
  // SetUp made unreachable.
  use_dispatcher({});
  register_browser(1);
  auto done = call("manage_account_passkey_cmd", operation("use"));
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.value, passkeys::kPresenceDenied);
  // Not even /begin was asked, so the confirmation comes before the first cloud request.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(PasskeyCommands, ForcedStopLeavesABrowserThisAppDidNotStart) {
  auto spawned = process::Command("/bin/sleep").arg("120").spawn();
  ASSERT_TRUE(spawned) << spawned.error().message;
  // Held by the fixture, so TearDown ends the process even when an assertion leaves the test
  // early.
  sleeper.emplace(std::move(*spawned));
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  use_dispatcher({.confirm_presence = [] { return true; }});
  register_browser(pid);
  {
    std::lock_guard lock(mutex);  // read by the peer's thread
    // With the removal refused, the command cannot confirm that the authenticator is gone and
    // answers kStopUnconfirmed, although the steps before it succeed.
    failing = "WebAuthn.removeVirtualAuthenticator";
  }

  auto done = call("manage_account_passkey_cmd", operation("register"));
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.value, passkeys::kStopUnconfirmed);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "a browser not started here is never closed";
  EXPECT_EQ(browser_registry::read_shared_state().count("shop1"), 1u);
}

}  // namespace
}  // namespace vorlix::desktop
