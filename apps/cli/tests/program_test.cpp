// The built program run as a user runs it: a temporary HOME, the running app's real
// control server (with a recording handler in place of the desktop's), and the fake
// cloud that the server forwards "api" requests to.

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program.h"
#include "vorlix/command_registry/cli_install.h"
#include "vorlix/command_registry/daemon.h"
#include "vorlix/control_server/server.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testsupport::Reply;

struct Call {
  std::string kind, target;
  Json args;
};

// Stands in for the desktop's handler: "fail" fails with a text, every other target
// answers {"args": <what it got>, "target": <target>}.
class RecordingHandler : public control_server::ControlHandler {
 public:
  boost::asio::awaitable<control_server::HandlerResult> handle(std::string kind, std::string target,
                                                               Json args) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({kind, target, args});
    }
    if (target == "fail") co_return std::unexpected(std::string("不支持的操作: fail"));
    co_return Json{{"args", args}, {"target", target}};
  }
  std::vector<Call> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string kUsageText = kUsage;

std::string usage_error() { return "错误: " + kUsageText + "\n"; }

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testsupport::TempHome();
    cloud_ = new testsupport::FakeCloud();
    handler_ = std::make_shared<RecordingHandler>();
    tasks_ = runtime::TaskGroup::create();
    auth_ = control_server::new_auth_store();
    auth_->set(control_server::UserAuth{"user-token", cloud_->base(), std::nullopt});
    control_server::ServeOptions options;
    options.endpoint_dir = home_->path() / ".vorlix" / "runtime";
    auto served = testsupport::block_on(
        control_server::serve(testsupport::run_time(), tasks_, "seller", handler_, auth_, options));
    ASSERT_TRUE(served) << served.error();
    port_ = *served;
    // An account whose browser the app "seller" launched.
    fs::create_directories(home_->path() / ".vorlix");
    std::ofstream(home_->path() / ".vorlix" / "state.json")
        << Json{{"acct", {{"accountId", "acct"}, {"runtimeApp", "seller"}}}}.dump();
  }
  static void TearDownTestSuite() {
    tasks_->close();
    EXPECT_TRUE(tasks_->wait_idle(std::chrono::seconds(30)));
    tasks_.reset();
    handler_.reset();
    auth_.reset();
    delete cloud_;
    delete home_;
  }
  void SetUp() override {
    handler_->take();
    cloud_->clear_requests();
  }

  static process::Output vorlix(const std::vector<std::string>& args) {
    auto out = process::command(VORLIX_CLI_PROGRAM).args(args).env("HOME", home_->path().string()).output();
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : process::Output{};
  }

  static inline testsupport::TempHome* home_ = nullptr;
  static inline testsupport::FakeCloud* cloud_ = nullptr;
  static inline std::shared_ptr<RecordingHandler> handler_;
  static inline std::shared_ptr<runtime::TaskGroup> tasks_;
  static inline std::shared_ptr<control_server::AuthStore> auth_;
  static inline std::uint16_t port_ = 0;
};

struct ArgvCase {
  std::vector<std::string> args;
  int exit_status;
  std::string out;  // standard output, exact
  std::string err;  // standard error, exact
};

TEST_F(Program, AnswersEachCommandLineWithItsTextAndStatus) {
  // The browser verbs run through the Playwright tool once the app has vouched for the
  // account's browser; this stand-in app vouches for none.
  const std::string browser_exec = "错误: 客户端没有返回已验证实例\n";
  const std::vector<ArgvCase> cases = {
      {{}, 1, "", usage_error()},
      {{"-h"}, 0, "{\n  \"usage\": " + json::dump_compact(Json(kUsageText)) + "\n}\n", ""},
      {{"--help", "seller", "x", "y"}, 0, "{\n  \"usage\": " + json::dump_compact(Json(kUsageText)) + "\n}\n", ""},
      {{"seller", "-h"}, 1, "", usage_error()},
      {{"seller", "browser"}, 1, "", usage_error()},
      {{"seller", "Browser", "list"}, 1, "", "错误: 未知命名空间: Browser(应为 browser/lifecycle/account/api/app)\n"},
      {{"seller", "shop", "list"}, 1, "", "错误: 未知命名空间: shop(应为 browser/lifecycle/account/api/app)\n"},
      {{"seller", "account", "list"}, 1, "", "错误: 未知命令: account list\n"},
      {{"seller", "browser", "get-text", "a", "7"}, 1, "", "错误: 未知命令: browser get-text\n"},
      {{"seller", "lifecycle", "click", "a"}, 1, "", "错误: 未知命令: lifecycle click\n"},
      {{"seller", "browser", "click", "acct"}, 1, "", "错误: 缺少必填参数 selector\n"},
      {{"seller", "browser", "fill", "acct", "--selector", "5"}, 1, "", "错误: 缺少必填参数 text\n"},
      {{"seller", "browser", "fill", "acct", "3", "hello"}, 1, "", browser_exec},
      {{"seller", "browser", "dialog", "acct", "--accept", "yes"}, 1, "", "错误: 参数 accept 类型错误,应为 bool\n"},
      {{"seller", "browser", "set_viewport", "acct", "wide", "800"}, 1, "", "错误: 参数 width 类型错误,应为 number\n"},
      {{"seller", "browser", "wait", "acct", "--ms", "nan"}, 1, "", browser_exec},
      {{"seller", "browser", "upload", "acct", "5", "--files", "/a.png"}, 1, "",
       "错误: 参数 files 类型错误,应为 array\n"},
      {{"seller", "browser", "list"}, 0, "{\n  \"running\": []\n}\n", ""},
      {{"seller", "lifecycle", "list", "extra"}, 0, "{\n  \"running\": []\n}\n", ""},
      {{"seller", "browser", "status", "acct-9"}, 0, "{\n  \"accountId\": \"acct-9\",\n  \"running\": false\n}\n", ""},
      {{"seller", "browser", "status"}, 1, "", "错误: 缺少必填参数 account_id\n"},
      {{"seller", "api", "GET"}, 1, "", "错误: api 需要 path:vorlix <app> api GET <path>\n"},
      {{"seller", "app", "fail"}, 1, "", "错误: seller daemon 返回 400 Bad Request: {\"error\":\"不支持的操作: fail\"}\n"},
      {{"seller", "app", "echo", "--n", "1e3", "--big", "99999999999999999999", "--neg", "-0", "--nan", "NaN"}, 0,
       "{\n  \"args\": {\n    \"big\": 1e20,\n    \"n\": 1000.0,\n    \"nan\": null,\n    \"neg\": 0\n  },\n"
       "  \"target\": \"echo\"\n}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto out = vorlix(c.args);
    EXPECT_EQ(out.exit_code, c.exit_status);
    EXPECT_EQ(out.stdout_text, c.out);
    EXPECT_EQ(out.stderr_text, c.err);
  }
  EXPECT_EQ(kUsageText.size(), 241u);
  // fill and wait asked the app to vouch for the account's browser.
  std::size_t attests = 0;
  for (const auto& call : handler_->take()) {
    if (call.target == "runtime_attest") {
      ++attests;
      EXPECT_EQ(call.args, (Json{{"account_id", "acct"}}));
    }
  }
  EXPECT_EQ(attests, 2u);
}

struct ControlCase {
  std::vector<std::string> args;
  std::string target;
  std::string sent;  // the request's args, compact
};

TEST_F(Program, AsksTheRunningAppForWhatOnlyItCanDo) {
  const std::vector<ControlCase> cases = {
      {{"seller", "browser", "launch", "acct-1"}, "launch", R"({"account_id":"acct-1"})"},
      {{"seller", "lifecycle", "close", "acct-1", "--force"}, "close", R"({"account_id":"acct-1"})"},
      {{"seller", "app", "switch-panel", "--panel", "settings"}, "switch_panel", R"({"panel":"settings"})"},
      {{"seller", "app", "emit", "a", "5"}, "emit", R"({"_args":["a","5"]})"},
      {{"seller", "app", "emit", "--_args", "x", "b"}, "emit", R"({"_args":["b"]})"},
      {{"seller", "app", "ping"}, "ping", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto out = vorlix(c.args);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    const auto calls = handler_->take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "invoke");
    EXPECT_EQ(calls[0].target, c.target);
    EXPECT_EQ(json::dump_sorted(calls[0].args), c.sent);
    auto printed = json::parse(out.stdout_text);
    ASSERT_TRUE(printed) << out.stdout_text;
    EXPECT_EQ(json::dump_sorted((*printed)["args"]), c.sent);
  }
}

TEST_F(Program, NamesTheAppThatIsNotRunning) {
  const auto out = vorlix({"other", "app", "ping"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stdout_text.empty());
  EXPECT_TRUE(out.stderr_text.starts_with("错误: 未找到 other 控制 daemon(读 other-app.port 失败: ")) << out.stderr_text;
  EXPECT_TRUE(out.stderr_text.ends_with(")—— 请先启动 other 桌面端\n")) << out.stderr_text;
  EXPECT_TRUE(handler_->take().empty());
}

TEST_F(Program, PassesCloudCallsThroughTheApp) {
  cloud_->on("GET", "/api/v1/shops", Reply::json(200, R"({"shops":[{"id":"s1","ratio":0.5}],"total":1})"));
  cloud_->on("POST", "/api/v1/shops", [](const testsupport::Recorded& r) { return Reply::json(201, r.body); });

  auto got = vorlix({"seller", "api", "GET", "shops"});
  EXPECT_EQ(got.exit_code, 0) << got.stderr_text;
  EXPECT_EQ(got.stdout_text,
            "{\n  \"shops\": [\n    {\n      \"id\": \"s1\",\n      \"ratio\": 0.5\n    }\n  ],\n  \"total\": 1\n}\n");
  auto requests = cloud_->requests_to("/api/v1/shops");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer user-token");

  // The method goes as typed.
  cloud_->on("get", "/api/v1/orders", Reply::json(200, "[]"));
  auto lower = vorlix({"seller", "api", "get", "orders"});
  EXPECT_EQ(lower.exit_code, 0) << lower.stderr_text;
  EXPECT_EQ(lower.stdout_text, "[]\n");

  // The body goes as the JSON value it holds, not as a string of JSON.
  auto posted = vorlix({"seller", "api", "POST", "shops", "--body", R"({"name":"店铺","n":1e3})", "--other", "x"});
  EXPECT_EQ(posted.exit_code, 0) << posted.stderr_text;
  EXPECT_EQ(posted.stdout_text, "{\n  \"n\": 1000.0,\n  \"name\": \"店铺\"\n}\n");
  requests = cloud_->requests_to("/api/v1/shops");
  ASSERT_EQ(requests.size(), 2u);
  auto sent = json::parse(requests[1].body);
  ASSERT_TRUE(sent) << requests[1].body;
  EXPECT_TRUE(sent->is_object());

  // Text that is not JSON is refused before anything is sent.
  cloud_->clear_requests();
  auto refused = vorlix({"seller", "api", "POST", "shops", "--body", "{name: x}"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.stdout_text.empty());
  EXPECT_TRUE(refused.stderr_text.starts_with("错误: --body 不是有效的 JSON: ")) << refused.stderr_text;
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(Program, SpecPrintsTheGoldenDocument) {
  const std::string golden = read_file(VORLIX_CLI_COMMANDS_GOLDEN);
  ASSERT_FALSE(golden.empty());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"spec"}, {"spec", "--format", "json"}, {"spec", "--format", "yaml"}, {"spec", "seller", "browser"}}) {
    const auto out = vorlix(args);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_text, golden) << testing::PrintToString(args);
    EXPECT_TRUE(out.stderr_text.empty());
  }
}

// The desktop program installs the program into ~/.local/bin, which the agent gateway
// puts first on its children's PATH: a `vorlix` found later on PATH never answers.
TEST_F(Program, TheInstalledProgramIsTheOneFoundFirstOnTheGatewaysPath) {
  testsupport::TempDir resources, stale_dir;
  fs::copy_file(VORLIX_CLI_PROGRAM, resources / "vorlix");
  {
    std::ofstream stale(stale_dir / "vorlix");
    stale << "#!/bin/sh\necho stale\nexit 3\n";
  }
  fs::permissions(stale_dir / "vorlix", fs::perms::owner_all);

  auto installed = command_registry::cli_install::install_vorlix_cli(resources.path(), std::nullopt);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, home_->path() / ".local" / "bin" / "vorlix");

  const std::string path = fmt::format("{}:{}:/usr/bin:/bin", (home_->path() / ".local" / "bin").string(),
                                       stale_dir.path().string());
  auto out = process::command("/bin/sh")
                 .args({"-c", "vorlix seller browser status acct-1"})
                 .env("HOME", home_->path().string())
                 .env("PATH", path)
                 .output();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "{\n  \"accountId\": \"acct-1\",\n  \"running\": false\n}\n");
}

// A wedged app never holds the program for ever: the control request has a limit.
TEST(ProgramControl, ARequestTheAppNeverAnswersEndsAtTheTimeLimit) {
  testsupport::FakeCloud wedged;
  Reply hang;
  hang.hang = true;
  wedged.on("POST", "/control", hang);
  testsupport::TempDir dir;
  ASSERT_TRUE(command_registry::daemon::write_endpoint_to(dir.path(), "seller",
                                                          static_cast<std::uint16_t>(wedged.port()), "t0k"));
  Settings settings;
  settings.control.endpoint_dir = dir.path();
  settings.control.time_limit = std::chrono::milliseconds(300);
  const std::vector<std::string> args = {"seller", "app", "ping"};
  const auto outcome = run(args, settings);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_TRUE(outcome.out.empty());
  const std::string prefix = fmt::format("错误: 连 seller daemon 失败(http://127.0.0.1:{}/control): ", wedged.port());
  EXPECT_TRUE(outcome.err.starts_with(prefix)) << outcome.err;
  EXPECT_EQ(wedged.requests_to("/control").size(), 1u);
}

}  // namespace
}  // namespace vorlix::cli
