// `execute_batch_accounts` through the dispatcher: accounts' browsers launched for real
// (Debian's chromium, the stateful loopback cloud), the scenario's commands run on them
// by the real Playwright tool after this program vouched for each browser, at most
// `concurrency` accounts at once, with the page's events and the answer in finish order.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>

#include "account_services.h"
#include "launch_fixture.h"
#include "command_caller.h"
#include "agent_tool_handler.h"
#include "batch_cmds.h"
#include "commands.h"
#include "running_browsers.h"
#include "runtime_attest.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/claim_cloud.h"
#include "vorlix/testsupport/manual_clock.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
namespace pw = playwright_runner::pw_cli;
using json::Json;
using testing::eventually;
using testsupport::ClaimCloud;
using testsupport::Reply;

const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

class BatchRun : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("VORLIX_PRODUCTION_API_BASE", cloud.api().c_str(), 1);
    ::setenv("VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).c_str(), 1);
    ::setenv("VORLIX_PLAYWRIGHT_CLI", VORLIX_PLAYWRIGHT_CLI_JS, 1);
    ::setenv("VORLIX_PW_TIMEOUT_SECS", "120", 1);
    ::unsetenv("BROWSER_KIND");
    testing::store_session(token, session::now_ms() + 3600 * 1000);
  }
  void TearDown() override {
    // The tool's sessions first (their daemons hold the browsers), then the browsers.
    pw::Runner runner{caller.run_time(), {}, tool_dir.path()};
    for (const auto& session : pw::list_sessions(runner)) testsupport::block_on_void(pw::end_session(runner, session));
    for (const auto& account : routed_) {
      if (auto entry = browser_registry::get_browser_state(account); entry && entry->pid > 0) {
        ::kill(static_cast<pid_t>(entry->pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(entry->pid), nullptr, 0);
      }
    }
    agent_tasks_->close();
    EXPECT_TRUE(agent_tasks_->wait_idle(std::chrono::seconds(60)));
    caller.shut_down();
    for (const char* name : {"VORLIX_BROWSER_PATH", "VORLIX_PRODUCTION_API_BASE", "VORLIX_PLAYWRIGHT_CLI",
                             "VORLIX_PW_TIMEOUT_SECS"}) {
      ::unsetenv(name);
    }
  }

  // The cloud knows the account's profile p-<seller>; it authorises its launch (or
  // refuses it) for the seller account `seller` (the account itself unless named) and
  // holds its state policy while `held` is unset. Each first look-up notes how many
  // accounts had finished by then.
  void route(const std::string& account, bool launchable = true, std::string seller = {}) {
    if (seller.empty()) seller = account;
    routed_.push_back(seller);
    const std::string profile = "p-" + seller;
    const std::string sessions = "/api/v1/browser-sessions/s-" + account;
    cloud.fake.on("GET", "/api/v1/seller/shops/" + account, [this, profile](const testsupport::Recorded&) {
      const auto done = finished();
      std::lock_guard lock(mutex_);
      finished_at_start_.push_back(done);
      return Reply::json(200, Json{{"browserProfileId", profile}}.dump());
    });
    const Json record = {{"profileId", profile},
                         {"launchSession", {{"id", "s-" + account}}},
                         {"sellerAccountId", seller},
                         {"manualLogin", true},
                         {"networkMode", "direct"}};
    cloud.fake.on("POST", "/api/v1/browser-profiles/" + profile + "/launch",
                  launchable ? Reply::json(200, record.dump()) : Reply::json(403, "{}"));
    cloud.fake.on("POST", sessions + "/heartbeat", Reply::json(200, "{}"));
    cloud.fake.on("POST", sessions + "/end", Reply::json(200, "{}"));
    Reply policy = Reply::json(200, R"({"allowLocalPasskeys":true,"deniedDomains":[],"deniedOrigins":[]})");
    policy.held_until = released;
    cloud.fake.on("GET", "/api/v1/browser-states/" + profile + "/access-policy", policy);
  }

  std::vector<testing::Emitted> events(const std::string& name) {
    std::vector<testing::Emitted> out;
    for (auto& e : caller.app.emitted()) {
      if (e.event == name) out.push_back(std::move(e));
    }
    return out;
  }
  std::size_t finished() { return events(kBatchProgressEvent).size(); }

  testing::Answer call(Json args) { return caller.answer("execute_batch_accounts", std::move(args)); }

  static Json batch(std::vector<std::string> accounts, const std::string& task, Json concurrency) {
    return {{"accountIds", std::move(accounts)},
            {"task", task},
            {"concurrency", std::move(concurrency)},
            {"apiBase", "unused"},
            {"apiToken", "unused"}};
  }

  testsupport::TempHome home;
  testsupport::TempDir bin;
  testsupport::TempDir data;
  testsupport::TempDir tool_dir;
  ClaimCloud cloud;
  std::string token = testing::user_token();
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(true);
  // How many accounts had finished when each account was first looked up.
  std::vector<std::size_t> finished_at_start() {
    std::lock_guard lock(mutex_);
    return finished_at_start_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> finished_at_start_;
  std::vector<std::string> routed_;
  std::shared_ptr<runtime::TaskGroup> agent_tasks_ = runtime::TaskGroup::create();

  CommandServices services() {
    CommandServices s;
    s.cloud.production = cloud_client::Endpoint(cloud.api());
    s.agent_launches.clock = std::make_shared<testsupport::ManualClock>();
    s.agent_launches.tasks = agent_tasks_;
    // This program vouches for the account's browser as its control endpoint would.
    RegistryOptions registry = RegistryOptions::from_environment();
    registry.attest = [rt = caller.run_time(), sync = &caller.account->sync](std::string, std::string account) {
      return runtime_attest(std::move(account), AttestDeps{rt, sync, {}});
    };
    registry.temp_root = tool_dir.path();
    s.registry = std::move(registry);
    return s;
  }

 public:
  testing::Caller caller{testing::later, {.pools = {.io = 2, .blocking = 8},
                                         .app = testing::app_with_data(data.path()),
                                         .answer_limit = std::chrono::seconds(300),
                                         .shut_down_limit = std::chrono::seconds(60)}};
  BatchRun() { caller.use(services()); }
};

// Five accounts, two at a time, one of which the cloud will not let start: the other
// four browsers are launched and the scenario runs on each through the Playwright tool,
// b5's on the browser of the seller account the cloud launched it as.
TEST_F(BatchRun, FiveAccountsTwoAtATimeLaunchRunTheScenarioAndAnswerInFinishOrder) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  const std::vector<std::string> accounts = {"b1", "b2", "b3", "b4", "b5"};
  for (const auto& account : accounts) route(account, account != "b3", account == "b5" ? "seller-5" : "");
  released->store(false);

  auto answer = caller.start("execute_batch_accounts", batch(accounts, "screenshot", 2));
  // Two accounts are worked at once: both launches reach the state policy together.
  ASSERT_TRUE(eventually([&] {
    return cloud.fake.requests_to("/api/v1/browser-states/p-b1/access-policy").size() == 1 &&
           cloud.fake.requests_to("/api/v1/browser-states/p-b2/access-policy").size() == 1;
  })) << "the first two launches did not run side by side";
  released->store(true);
  const auto done = answer.wait();
  ASSERT_TRUE(done.ok) << done.value.dump();
  const Json& results = done.value;
  ASSERT_EQ(results.size(), 5u) << results.dump();

  // Never a third account before one of the two had finished.
  const auto started = finished_at_start();
  ASSERT_EQ(started.size(), 5u);
  for (std::size_t k = 2; k < started.size(); ++k) {
    EXPECT_GE(started[k], k - 1) << "account " << k + 1 << " started with two still at work";
  }

  std::set<std::string> answered;
  for (const auto& result : results) {
    const auto account = result.at("accountId").get<std::string>();
    answered.insert(account);
    EXPECT_TRUE(std::regex_match(result.at("taskId").get<std::string>(), kUuidV4)) << result.dump();
    if (account == "b3") {
      EXPECT_EQ(result.at("success"), false);
      EXPECT_EQ(result.at("summary"), kBatchTaskFailed);
      EXPECT_EQ(result.at("errorMessage"), "启动策略校验失败（403 Forbidden）");
      EXPECT_EQ(result.at("durationMs"), 0);
      EXPECT_EQ(result.at("logs"), Json::array());
      EXPECT_FALSE(browser_registry::get_browser_state("b3"));
      continue;
    }
    EXPECT_EQ(result.at("success"), true) << result.dump();
    EXPECT_EQ(result.at("summary"), "场景B任务 screenshot 完成，共执行 2 条命令");
    EXPECT_TRUE(result.at("errorMessage").is_null()) << result.dump();
    const auto& logs = result.at("logs");
    ASSERT_EQ(logs.size(), 4u) << result.dump();
    EXPECT_TRUE(std::regex_match(logs[0].get<std::string>(),
                                 std::regex(R"(^\[\d\d:\d\d:\d\d\] 执行: browser\.snapshot \{\}$)")))
        << logs[0];
    EXPECT_EQ(logs[1], "  ✅ 成功");
    EXPECT_TRUE(std::regex_match(logs[2].get<std::string>(),
                                 std::regex(R"(^\[\d\d:\d\d:\d\d\] 执行: browser\.screenshot \{\}$)")))
        << logs[2];
    EXPECT_EQ(logs[3], "  ✅ 成功");

    // Each line went to the page before its command ran, before the account's totals.
    const auto all = caller.app.emitted();
    std::vector<std::string> lines;
    std::optional<std::size_t> last_line, totals;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& [event, payload] = all[i];
      if (event == kTaskProgressEvent && payload.at("accountId") == account) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : payload.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "message", "taskId"}));
        EXPECT_EQ(payload.at("taskId"), result.at("taskId"));
        lines.push_back(payload.at("message").get<std::string>());
        last_line = i;
      }
      if (event == kBatchProgressEvent && !totals && payload.at("results").back().at("accountId") == account) totals = i;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{logs[0].get<std::string>(), logs[2].get<std::string>()}));
    ASSERT_TRUE(last_line && totals) << account;
    EXPECT_LT(*last_line, *totals) << account;

    // The batch leaves the browser running.
    auto entry = browser_registry::get_browser_state(account == "b5" ? "seller-5" : account);
    ASSERT_TRUE(entry) << account;
    EXPECT_EQ(::kill(static_cast<pid_t>(entry->pid), 0), 0) << account;
  }
  EXPECT_EQ(answered, (std::set<std::string>(accounts.begin(), accounts.end())));

  // One totals event per account, sent in the order they finished, each with the list
  // so far; the answer is that order.
  const auto totals = events(kBatchProgressEvent);
  ASSERT_EQ(totals.size(), 5u);
  for (std::size_t i = 0; i < totals.size(); ++i) {
    const auto& payload = totals[i].payload;
    EXPECT_EQ(payload.at("total"), 5);
    EXPECT_EQ(payload.at("running"), Json::array());
    EXPECT_EQ(payload.at("completed"), i + 1);
    ASSERT_EQ(payload.at("results").size(), i + 1) << payload.dump();
    EXPECT_EQ(payload.at("results")[i], results[i]) << "the " << i + 1 << ". account to finish";
  }
  EXPECT_EQ(totals.back().payload.at("results"), results);
  EXPECT_EQ(totals.back().payload.at("failed"), 1);
}

// What is settled before any browser starts: arguments the call cannot read, an empty
// list, and a scenario no template has (named exactly; the same account twice is two
// tasks).
TEST_F(BatchRun, CallsThatLaunchNothing) {
  struct Case {
    std::string name;
    Json args;
    bool ok;
    std::size_t results;
  };
  Json negative = batch({"c1"}, "check", 2);
  negative["concurrency"] = -1;
  Json without_task = batch({"c1"}, "check", 2);
  without_task.erase("task");
  const std::vector<Case> cases = {
      {"negative concurrency", negative, false, 0},
      {"no task", without_task, false, 0},
      {"no accounts", batch({}, "check", 3), true, 0},
      {"task in another case", batch({"c1", "c1"}, "Check", 0), true, 2},
      {"task with a blank", batch({"c2"}, "check ", 50), true, 1},
  };
  for (const auto& c : cases) {
    const auto before = caller.app.emitted().size();
    const auto answer = call(c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.value.dump();
    const auto sent = caller.app.emitted().size() - before;
    if (!c.ok) {
      EXPECT_TRUE(answer.value.is_string()) << c.name;
      EXPECT_EQ(sent, 0u) << c.name;
      continue;
    }
    ASSERT_EQ(answer.value.size(), c.results) << c.name;
    EXPECT_EQ(sent, c.results) << c.name << ": one totals event per account, no command lines";
    const auto task = c.args.at("task").get<std::string>();
    for (const auto& result : answer.value) {
      EXPECT_EQ(result.at("success"), false) << c.name;
      EXPECT_EQ(result.at("summary"), kBatchTaskFailed) << c.name;
      EXPECT_EQ(result.at("errorMessage"), "未知任务模板: " + task + "，自定义任务需要安装 OpenClaw") << c.name;
      EXPECT_EQ(result.at("logs"), Json::array()) << c.name;
      EXPECT_EQ(result.at("durationMs"), 0) << c.name;
      EXPECT_TRUE(std::regex_match(result.at("taskId").get<std::string>(), kUuidV4)) << c.name;
    }
    if (c.results == 2) {
      EXPECT_NE(answer.value[0].at("taskId"), answer.value[1].at("taskId")) << c.name;
    }
  }
  EXPECT_TRUE(cloud.fake.requests().empty()) << "a browser was launched: " << cloud.fake.requests()[0].path;
}

TEST(BatchSettings, PermitsAndLaunchConfiguration) {
  const std::pair<std::uint64_t, std::uint64_t> permits[] = {{0, 1}, {1, 1}, {2, 2}, {10, 10}, {25, 10}, {50, 10},
                                                             {UINT64_MAX, 10}};
  for (const auto& [asked, given] : permits) EXPECT_EQ(batch_permits(asked), given) << asked;
  // Accounts at once: the permits, the accounts and the usable processors, the least of them.
  struct Workers {
    std::uint64_t asked;
    std::size_t accounts;
    std::uint64_t processors;
    std::uint64_t given;
  };
  const Workers workers[] = {{4, 16, 8, 4}, {4, 16, 2, 2}, {4, 16, 1, 1}, {4, 16, 0, 1}, {4, 3, 8, 3},
                             {4, 0, 8, 0},  {25, 16, 64, 10}, {0, 16, 2, 1}};
  for (const auto& w : workers) {
    EXPECT_EQ(batch_workers(w.asked, w.accounts, w.processors), w.given)
        << w.asked << " asked, " << w.accounts << " accounts, " << w.processors << " processors";
  }
  auto config = launch::LaunchConfig::from_json(Json{{"fingerprintArgs", Json::array()},
                                                     {"proxyArgs", Json::array()},
                                                     {"userAgent", ""},
                                                     {"recommendedCdpPort", 0},
                                                     {"profileId", "acct-1"},
                                                     {"accountId", "acct-1"}});
  ASSERT_TRUE(config);
  EXPECT_EQ(batch_launch_config("acct-1"), *config);
}

}  // namespace
}  // namespace vorlix::desktop
