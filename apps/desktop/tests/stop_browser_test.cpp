// The verified close end to end, through the dispatcher, against Debian's chromium and
// the stateful loopback cloud: a launched browser's last cookie change reaches the
// cloud, the claim is ended with the final version, the process is gone, the exit is
// reported and the registry entry removed; another device then takes the account over
// with those cookies. Also the stop command's check of the API base.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "account_services.h"
#include "browser_exit.h"
#include "commands.h"
#include "command_caller.h"
#include "launch_fixture.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/launch/monitor.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testsupport::ClaimCloud;
using testsupport::Reply;
using testing::Answer;
using testsupport::devtools_call;
using testsupport::eventually;

bool cloud_has(ClaimCloud& cloud, const std::string& value) {
  for (const auto& [key, c] : cloud.account("a1").cookies) {
    if (c.value("value", "") == value) return true;
  }
  return false;
}

class StopBrowser : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("VORLIX_PRODUCTION_API_BASE", cloud.api().c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (auto& device : devices) device->shut_down();
    ::unsetenv("VORLIX_BROWSER_PATH");
    ::unsetenv("VORLIX_PRODUCTION_API_BASE");
  }

  // One installation: its own app data directory (so its own device id), account
  // services and dispatcher.
  std::size_t device(const fs::path& data) {
    devices.push_back(std::make_unique<testing::Caller>(
        CommandServices{}, testing::CallerOptions{.pools = {.io = 2, .blocking = 6},
                                                  .app = testing::app_with_data(data),
                                                  .answer_limit = std::chrono::seconds(120)}));
    return devices.size() - 1;
  }

  Answer call(std::size_t device, const std::string& name, Json args) {
    return devices[device]->answer(name, std::move(args));
  }

  Json launch_params() const {
    return {{"params",
             {{"accountId", "a1"},
              {"profileId", "p-a1"},
              {"apiBase", cloud.api()},
              {"apiToken", token},
              {"enterpriseId", "e1"},
              {"manualLogin", true},
              {"networkMode", "direct"}}}};
  }

  testsupport::TempHome home;
  testsupport::TempDir bin;
  testsupport::TempDir data;
  testsupport::TempDir other_data;
  ClaimCloud cloud;
  std::string token = testing::user_token();
  std::vector<pid_t> started;

 public:
  std::vector<std::unique_ptr<testing::Caller>> devices;
};

TEST_F(StopBrowser, ApiBaseMustBeTheProductionHttpsHost) {
  // The production base of this case is an HTTPS host; the close itself fails later for
  // want of a browser, which shows the base was accepted.
  ::setenv("VORLIX_PRODUCTION_API_BASE", "https://api.vorlix.test/api/v1", 1);
  const auto d = device(data.path());
  struct Case {
    const char* base;
    const char* answer;
  };
  const Case cases[] = {
      {"not a url", "API地址无效"},
      {"http://api.vorlix.test/api/v1", "仅支持生产HTTPS API"},
      {"https://other.test/api/v1", "仅支持生产HTTPS API"},
      {"https://api.vorlix.test.evil/api/v1", "仅支持生产HTTPS API"},
      {"https://api.vorlix.test:8443/other", "账号 nobody 没有运行中的浏览器"},
  };
  for (const auto& c : cases) {
    auto answer = call(d, "stop_account_browser_cmd", {{"accountId", "nobody"}, {"base", c.base}, {"jwt", token}});
    EXPECT_FALSE(answer.ok) << c.base;
    EXPECT_EQ(answer.value, c.answer) << c.base;
  }
  // The agent close needs a fresh stored session.
  auto agent = call(d, "terminate_browser_agent", {{"accountId", "nobody"}});
  EXPECT_EQ(agent.value, "请重新登录客户端");
}

TEST_F(StopBrowser, CloseSyncsEndsTheClaimAndHandsOver) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  ::setenv("VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).c_str(), 1);
  ::unsetenv("BROWSER_KIND");
  cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-1","leaseSeconds":60})"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/heartbeat", Reply::json(200, "{}"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-1/end", Reply::json(200, "{}"));
  cloud.fake.on("GET", "/api/v1/browser-states/p-a1/access-policy",
                Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})"));
  cloud.seed("a1", Json::array({Json{{"name", "sid"}, {"value", "cloud-1"}, {"domain", "127.0.0.1"}, {"path", "/"}}}),
             3);

  // The agent close reads the signed-in user's stored session.
  session::Session stored;
  stored.access_token = token;
  stored.refresh_token = "r";
  stored.expires_at = session::now_ms() + 3'600'000;
  stored.updated_at = session::now_ms();
  stored.updated_by = "test";
  stored.user_key = "u1:org";  // the token's owner key
  stored.org_id = "org";
  ASSERT_TRUE(session::store::write_unlocked(stored));

  const auto first = device(data.path());
  const auto launched = call(first, "launch_browser", launch_params());
  ASSERT_TRUE(launched.ok) << launched.value.dump();
  const auto pid = launched.value["pid"].get<std::uint32_t>();
  started.push_back(static_cast<pid_t>(pid));
  auto entry = browser_registry::get_browser_state("a1");
  ASSERT_TRUE(entry);
  const std::string http_base = "http://127.0.0.1:" + std::to_string(entry->cdp_port);

  // A change made just before the close: the final sync is what carries it.
  auto set = testsupport::block_on(devtools_call(
      http_base, "Network.setCookie", Json{{"name", "last"}, {"value", "final-1"}, {"url", "http://127.0.0.1/"}}));
  ASSERT_TRUE(set) << set.error().message;

  auto closed = call(first, "terminate_browser_agent", {{"accountId", "a1"}});
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  EXPECT_TRUE(closed.value.is_null());

  EXPECT_TRUE(cloud_has(cloud, "final-1")) << "the last change is in the cloud";
  const auto account = cloud.account("a1");
  EXPECT_TRUE(account.handoff_ready) << "claim ended with the final version";
  EXPECT_FALSE(account.holder);
  auto ends = cloud.fake.requests_to("/api/v1/seller/accounts/a1/runtime/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(json::parse(ends[0].body)->at("confirmedVersion"), account.version);
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; })) << "the browser process is gone";
  EXPECT_FALSE(browser_registry::get_browser_state("a1"));
  EXPECT_FALSE(cloud.fake.requests_to("/api/v1/browser-sessions/s-1/end").empty()) << "session end reported";
  // The monitor sees the exit too and records and reports it once more (kept once), maybe
  // just after the close's own report: the record is gone once both have reported.
  EXPECT_TRUE(eventually([&] {
    auto pending = browser_exit::read(browser_exit::pending_file().value());
    return pending && pending->empty();
  })) << "the exit record was flushed";
  auto co = devices[first]->account->sync.find("a1");
  ASSERT_TRUE(co);
  EXPECT_TRUE(co->status().handoff_ready);
  EXPECT_EQ(co->status().phase, "closed");

  // Another device takes the account over and gets those cookies.
  cloud.fake.on("POST", "/api/v1/browser-sessions", Reply::json(200, R"({"id":"s-2","leaseSeconds":60})"));
  cloud.fake.on("POST", "/api/v1/browser-sessions/s-2/heartbeat", Reply::json(200, "{}"));
  const auto second = device(other_data.path());
  const auto relaunched = call(second, "launch_browser", launch_params());
  ASSERT_TRUE(relaunched.ok) << relaunched.value.dump();
  started.push_back(static_cast<pid_t>(relaunched.value["pid"].get<std::uint32_t>()));
  auto entry2 = browser_registry::get_browser_state("a1");
  ASSERT_TRUE(entry2);
  auto jar = testsupport::block_on(
      devtools_call("http://127.0.0.1:" + std::to_string(entry2->cdp_port), "Network.getAllCookies", Json::object()));
  ASSERT_TRUE(jar) << jar.error().message;
  EXPECT_NE((*jar)["cookies"].dump().find("final-1"), std::string::npos) << jar->dump();
}

}  // namespace
}  // namespace vorlix::desktop
