// The built program run as a user runs it: a temporary HOME, the running app's real
// control server (with a recording handler in place of the desktop's), and the fake
// cloud that the server forwards "api" requests to.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "program.h"
#include "vorlix/cli_install/cli_install.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/control_server/server.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/flood.h"
#include "vorlix/testsupport/signed_in.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testsupport::Reply;

constexpr char kLiveAccount[] = "acct-live";
constexpr char kLiveBrowser[] = "ws://127.0.0.1:9/devtools/browser/0f4e5c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

struct Call {
  std::string kind, target;
  Json args;
};

// Stands in for the desktop's handler: "fail", "fail_with" and "fail_coded" fail, every
// other target answers {"args": <what it got>, "target": <target>}.
class RecordingHandler : public control_server::ControlHandler {
 public:
  boost::asio::awaitable<control_server::HandlerResult> handle(std::string kind, std::string target,
                                                               Json args) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({kind, target, args});
    }
    if (target == "fail") co_return command_registry::command_error(command_registry::CommandErrc::unknown_command, "不支持的操作: fail");
    // Fails with the words it is given, as a page's or an app's own words come back.
    if (target == "fail_with") {
      co_return command_registry::command_error(command_registry::CommandErrc::failed, args["_args"][0].get<std::string>());
    }
    // A failure the window gave a code, as a launch's is.
    if (target == "fail_coded") {
      command_registry::CommandError error{command_registry::CommandErrc::app_refused, "已有一个启动正在进行，请稍后再试"};
      error.code = failure_codes::FailureCode::startup_busy;
      co_return std::unexpected(std::move(error));
    }
    // The one account whose browser this stand-in vouches for.
    if (target == "runtime_attest" && args.value("account_id", "") == kLiveAccount) {
      co_return Json{{"accountId", kLiveAccount}, {"cdpUrl", kLiveBrowser}};
    }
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
    ASSERT_TRUE(served) << served.error().detail;
    port_ = *served;
    // An account whose browser the app "seller" launched.
    fs::create_directories(home_->path() / ".vorlix");
    std::ofstream(home_->path() / ".vorlix" / "state.json")
        << Json{{"acct", {{"accountId", "acct"}, {"runtimeApp", "seller"}}},
                {kLiveAccount, {{"accountId", kLiveAccount}, {"runtimeApp", "seller"}}}}
               .dump();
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

  static process::Output vorlix(const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto command = process::command(VORLIX_CLI_PROGRAM);
    command.args(args).env("HOME", home_->path().string());
    for (const auto& [name, value] : env) command.env(name, value);
    auto out = command.output(64 << 20, std::chrono::minutes(10));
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
      // No browser recorded, and the app's cloud knows no such account.
      {{"seller", "browser", "get-text", "a", "7"}, 1, "",
       "错误: 没有 ID 为 a 的账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n"},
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
      // The app's refusal is its sentence.
      {{"seller", "app", "fail"}, 1, "", "错误: 不支持的操作: fail\n"},
      // A failure the window gave a code is its sentence alone, and status 1.
      {{"seller", "app", "fail-coded"}, 1, "", "错误: 已有一个启动正在进行，请稍后再试\n"},
      // An option a command does not take is refused, with the ones it does.
      {{"seller", "browser", "screenshot", "acct", "--outptu=x.png"}, 1, "",
       "错误: 未知选项 --outptu:browser screenshot 可用的选项是 --output\n"},
      {{"seller", "browser", "click", "acct", "12", "--dbl"}, 1, "",
       "错误: 未知选项 --dbl:browser click 可用的选项是 --selector --double --right\n"},
      {{"seller", "browser", "back", "acct", "--x", "1"}, 1, "", "错误: 未知选项 --x:browser back 不接受任何选项\n"},
      {{"seller", "browser", "list", "--all"}, 1, "", "错误: 未知选项 --all:browser list 不接受任何选项\n"},
      {{"seller", "lifecycle", "close", "acct-1", "--force"}, 1, "",
       "错误: 未知选项 --force:lifecycle close 可用的选项是 --account_id\n"},
      {{"seller", "api", "POST", "shops", "--body", "{}", "--other", "x"}, 1, "", "错误: 未知选项 --other:api 只接受 --body\n"},
      // "--name=value" is "--name value".
      {{"seller", "browser", "dialog", "acct", "--accept=yes"}, 1, "", "错误: 参数 accept 类型错误,应为 bool\n"},
      {{"seller", "browser", "status", "--account_id=acct-9"}, 0,
       "{\n  \"accountId\": \"acct-9\",\n  \"running\": false\n}\n", ""},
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
      {{"seller", "lifecycle", "close", "acct-1"}, "close", R"({"account_id":"acct-1"})"},
      {{"seller", "lifecycle", "close", "--account_id=acct-2"}, "close", R"({"account_id":"acct-2"})"},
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
  const auto out = vorlix({"buyer", "app", "ping"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stdout_text.empty());
  EXPECT_TRUE(out.stderr_text.starts_with("错误: 未找到 buyer 控制 daemon(读 buyer-app.port 失败: ")) << out.stderr_text;
  EXPECT_TRUE(out.stderr_text.ends_with(")—— 请先启动 buyer 桌面端\n")) << out.stderr_text;
  EXPECT_TRUE(handler_->take().empty());
}

// The app word names endpoint files: a path in it must not reach files elsewhere and
// the server they name.
TEST_F(Program, TakesOnlyTheProgramsAppNames) {
  testsupport::FakeCloud planted;
  planted.on("POST", "/control", Reply::json(200, R"({"planted":true})"));
  ASSERT_TRUE(control_client::daemon::write_endpoint_to(home_->path() / "x", "seller",
                                                          static_cast<std::uint16_t>(planted.port()), "planted"));
  for (const std::string word : {"../../x/seller", "other"}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {word, "app", "ping"}, {word, "browser", "launch", "acct-1"}, {word, "api", "GET", "shops"}}) {
      SCOPED_TRACE(testing::PrintToString(args));
      const auto out = vorlix(args);
      EXPECT_EQ(out.exit_code, 1);
      EXPECT_TRUE(out.stdout_text.empty());
      EXPECT_EQ(out.stderr_text, "错误: 不认识的 app \"" + word +
                                     "\": 只能是 seller 或 buyer(应形如 `vorlix seller <ns> <verb>`)\n");
    }
  }
  EXPECT_TRUE(planted.requests().empty());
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
  auto posted = vorlix({"seller", "api", "POST", "shops", R"(--body={"name":"店铺","n":1e3})"});
  EXPECT_EQ(posted.exit_code, 0) << posted.stderr_text;
  EXPECT_EQ(posted.stdout_text, "{\n  \"n\": 1000.0,\n  \"name\": \"店铺\"\n}\n");
  requests = cloud_->requests_to("/api/v1/shops");
  ASSERT_EQ(requests.size(), 2u);
  auto sent = json::parse(requests[1].body);
  ASSERT_TRUE(sent) << requests[1].body;
  EXPECT_TRUE(sent->is_object());

  // A path that leaves the API prefix is refused, and the cloud sees nothing of it.
  cloud_->clear_requests();
  cloud_->on("GET", "/admin", Reply::json(200, R"({"admin":true})"));
  for (const std::string path : {"../../admin", "%2e%2E/%2E%2e/admin", "shops/./../../admin"}) {
    auto escaped = vorlix({"seller", "api", "GET", path});
    EXPECT_EQ(escaped.exit_code, 1) << path;
    EXPECT_TRUE(escaped.stdout_text.empty()) << path;
    EXPECT_EQ(escaped.stderr_text,
              "错误: 透传路径不能含 \".\" 或 \"..\" 段(包括 %2e 等编码形式): " + path + " —— 请写出 /api/v1 之下的完整路径\n");
  }
  EXPECT_TRUE(cloud_->requests().empty());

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

  auto installed = cli_install::install_vorlix_cli(resources.path(), std::nullopt);
  ASSERT_TRUE(installed);
  EXPECT_EQ(*installed, home_->path() / ".local" / "bin" / "vorlix");

  const std::string path = fmt::format("{}:{}:/usr/bin:/bin", (home_->path() / ".local" / "bin").string(),
                                       stale_dir.path().string());
  auto out = process::command("/bin/sh")
                 .args({"-c", "vorlix seller browser status acct-1"})
                 .env("HOME", home_->path().string())
                 .env("PATH", path)
                 .output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "{\n  \"accountId\": \"acct-1\",\n  \"running\": false\n}\n");
}

// A stand-in for the Playwright tool: logs each run's arguments, answers with a result (a
// snapshot of twelve buttons for a snapshot), and writes a small image where a screenshot
// is asked to go.
class FakeTool {
 public:
  FakeTool() {
    std::ofstream(script()) << R"(#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "calls.jsonl"), "a") as f:
    f.write(json.dumps(args) + "\n")
for a in args:
    if a.startswith("--filename="):
        with open(a[len("--filename="):], "wb") as out:
            out.write(b"\x89PNG-image")
if "snapshot" in args:
    print("### Snapshot\n```yaml\n" + "".join("- button [ref=e%d]\n" % n for n in range(1, 13)) + "```")
else:
    print("### Result\n\"ok\"")
)";
    fs::permissions(script(), fs::perms::owner_all);
  }
  fs::path script() const { return dir_ / "playwright-cli"; }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  void clear() const { fs::remove(dir_ / "calls.jsonl"); }

 private:
  testsupport::TempDir dir_;
};

// A printed command line split as a shell splits it (single quotes only, as the
// examples use them).
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') quoted = false; else word.push_back(c);
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST_F(Program, EveryExampleOfTheSpecRunsAsPrinted) {
  FakeTool tool;
  cloud_->on("GET", "/api/v1/shops", Reply::json(200, R"({"shops":[]})"));
  const auto spec = vorlix({"spec"});
  ASSERT_EQ(spec.exit_code, 0);
  const Json document = Json::parse(spec.stdout_text);
  std::size_t ran = 0;
  for (const auto& command : document["commands"]) {
    for (const auto& example : command["examples"]) {
      std::string line = example.get<std::string>();
      for (auto at = line.find("<acct>"); at != std::string::npos; at = line.find("<acct>")) line.replace(at, 6, kLiveAccount);
      auto words = shell_words(line);
      ASSERT_FALSE(words.empty());
      ASSERT_EQ(words.front(), "vorlix") << line;
      words.erase(words.begin());
      const auto out = vorlix(words, {{"VORLIX_PLAYWRIGHT_CLI", tool.script().string()}});
      EXPECT_EQ(out.exit_code, 0) << line << "\n" << out.stderr_text;
      EXPECT_TRUE(out.stderr_text.empty()) << line << "\n" << out.stderr_text;
      ++ran;
    }
  }
  EXPECT_EQ(ran, 32u);
  // The browser verbs reached the tool, the hyphenated ones among them.
  bool got_text = false;
  for (const auto& call : tool.calls()) {
    // The element number is the snapshot's ref.
    if (call.size() > 2 && call[1] == "eval" && call.back() == "e7") got_text = true;
  }
  EXPECT_TRUE(got_text);
}

TEST_F(Program, AnUnknownVerbNamesTheNearestOnes) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"seller", "browser", "type", "acct", "x"}, "错误: 未知命令: browser type(最接近的命令: fill)\n"},
      {{"seller", "browser", "tabs", "acct"}, "错误: 未知命令: browser tabs(最接近的命令: tab)\n"},
      {{"seller", "browser", "snapshop", "acct"}, "错误: 未知命令: browser snapshop(最接近的命令: snapshot)\n"},
      {{"seller", "browser", "get-txt", "acct"}, "错误: 未知命令: browser get-txt(最接近的命令: get-text)\n"},
      {{"seller", "lifecycle", "lanch", "acct"}, "错误: 未知命令: lifecycle lanch(最接近的命令: launch)\n"},
      {{"seller", "browser", "xyzzy", "acct"}, "错误: 未知命令: browser xyzzy\n"},
      {{"seller", "account", "list"}, "错误: 未知命令: account list\n"},
  };
  for (const auto& [args, err] : cases) {
    const auto out = vorlix(args);
    EXPECT_EQ(out.exit_code, 1) << testing::PrintToString(args);
    EXPECT_EQ(out.stderr_text, err);
  }
}

// Text that begins with "--" reaches the command after the conventional "--".
TEST_F(Program, TextAfterTheDoubleDashIsText) {
  FakeTool tool;
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"seller", "browser", "fill", kLiveAccount, "#i", "--", "--help"}, {"fill", "--", "#i", "--help"}},
      {{"seller", "browser", "fill", kLiveAccount, "--selector", "#i", "--", "--x=y"}, {"fill", "--", "#i", "--x=y"}},
      {{"seller", "browser", "press", kLiveAccount, "--", "--"}, {"press", "--", "--"}},
      {{"seller", "browser", "eval", "--", kLiveAccount, "--x"}, {"eval", "--", "--x"}},
  };
  for (const auto& [args, expected] : cases) {
    tool.clear();
    const auto out = vorlix(args, {{"VORLIX_PLAYWRIGHT_CLI", tool.script().string()}});
    EXPECT_EQ(out.exit_code, 0) << testing::PrintToString(args) << out.stderr_text;
    const auto calls = tool.calls();
    ASSERT_FALSE(calls.empty()) << testing::PrintToString(args);
    // The tool's session option first, then the command's words.
    std::vector<std::string> words;
    for (const auto& word : calls.back()) words.push_back(word.get<std::string>());
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), expected) << testing::PrintToString(args);
  }
}

TEST_F(Program, AScreenshotGivesTheImageOrWritesWhereTheCallerIs) {
  FakeTool tool;
  const std::vector<std::pair<std::string, std::string>> env = {{"VORLIX_PLAYWRIGHT_CLI", tool.script().string()}};
  const auto shot = vorlix({"seller", "browser", "screenshot", kLiveAccount}, env);
  ASSERT_EQ(shot.exit_code, 0) << shot.stderr_text;
  const Json value = Json::parse(shot.stdout_text);
  EXPECT_EQ(value, (Json{{"base64", "iVBORy1pbWFnZQ=="}, {"mimeType", "image/png"}, {"ok", true}}));

  testsupport::TempDir caller;
  auto command = process::command(VORLIX_CLI_PROGRAM);
  command.args({"seller", "browser", "screenshot", kLiveAccount, "--output", "x.png"})
      .env("HOME", home_->path().string())
      .env("VORLIX_PLAYWRIGHT_CLI", tool.script().string())
      .current_dir(caller.path());
  auto written = command.output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->exit_code, 0) << written->stderr_text;
  EXPECT_EQ(read_file(caller / "x.png"), "\x89PNG-image");

  // The "=" form names the same file.
  command.args({"seller", "browser", "screenshot", kLiveAccount, "--output=y.png"});
  auto joined = command.output(64 << 20, std::chrono::minutes(10));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->exit_code, 0) << joined->stderr_text;
  EXPECT_EQ(read_file(caller / "y.png"), "\x89PNG-image");
  EXPECT_EQ(joined->stdout_text.find("base64"), std::string::npos) << joined->stdout_text;
}

// An account that has no running browser is told apart by why: the desktop program is
// closed, there is no such account, or its browser is not running.
TEST_F(Program, EachReasonAnAccountCannotBeDrivenHasItsOwnWords) {
  ASSERT_TRUE(testsupport::store_signed_in_session(""));
  cloud_->on("GET", "/api/v1/seller/shops/acct-idle", Reply::json(200, R"({"id":"acct-idle"})"));
  cloud_->on("GET", "/api/v1/seller/shops/ghost", Reply::json(404, R"({"message":"not found"})"));
  const std::vector<std::pair<std::string, std::string>> env = {{"VORLIX_CORE_BASE", cloud_->base()}};
  testsupport::TempDir closed_home;  // no desktop program has ever run here
  for (const std::vector<std::string>& verb : {std::vector<std::string>{"snapshot"}, {"click", "e1"}, {"eval", "1"}}) {
    auto args = [&verb](const std::string& account) {
      std::vector<std::string> out = {"seller", "browser", verb[0], account};
      out.insert(out.end(), verb.begin() + 1, verb.end());
      return out;
    };
    const auto idle = vorlix(args("acct-idle"), env);
    EXPECT_EQ(idle.exit_code, 1);
    EXPECT_EQ(idle.stderr_text,
              "错误: 账号 acct-idle 的浏览器没有运行:请先用 `vorlix seller browser launch acct-idle` 启动,再运行此命令\n");
    const auto ghost = vorlix(args("ghost"), env);
    EXPECT_EQ(ghost.exit_code, 1);
    EXPECT_EQ(ghost.stderr_text, "错误: 没有 ID 为 ghost 的账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n");

    auto command = process::command(VORLIX_CLI_PROGRAM);
    command.args(args("acct-idle")).env("HOME", closed_home.path().string()).env("VORLIX_CORE_BASE", cloud_->base());
    auto closed = command.output(64 << 20, std::chrono::minutes(10));
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(closed->exit_code, 1);
    EXPECT_EQ(closed->stderr_text,
              "错误: seller 桌面端没有运行:请先启动 seller 桌面端,再用 `vorlix seller browser launch acct-idle` "
              "启动账号浏览器\n");
  }
}

// Without VORLIX_CORE_BASE the running app, signed in, asks its own cloud whether the
// account exists; when neither can tell, the account is not known here and no launch is
// advised for what may be a mistyped id.
TEST_F(Program, WithoutACoreBaseTheAppTellsWhetherTheAccountExists) {
  cloud_->on("GET", "/api/v1/seller/shops/acct-idle", Reply::json(200, R"({"id":"acct-idle"})"));
  cloud_->on("GET", "/api/v1/seller/shops/ghost", Reply::json(404, R"({"message":"not found"})"));
  cloud_->on("GET", "/api/v1/seller/shops/zz9", Reply::json(503, R"({"message":"busy"})"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acct-idle", "错误: 账号 acct-idle 的浏览器没有运行:请先用 `vorlix seller browser launch acct-idle` 启动,再运行此命令\n"},
      {"ghost", "错误: 没有 ID 为 ghost 的账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n"},
      {"zz9", "错误: 账号 zz9 没有运行中的浏览器,本机也不知道有这个账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n"},
  };
  for (const auto& [account, err] : cases) {
    const auto out = vorlix({"seller", "browser", "snapshot", account});
    EXPECT_EQ(out.exit_code, 1) << account;
    EXPECT_EQ(out.stderr_text, err);
    EXPECT_EQ(cloud_->requests_to("/api/v1/seller/shops/" + account).size(), 1u) << account;
  }
  // An app that is not signed in cannot tell either.
  auth_->set(std::nullopt);
  const auto out = vorlix({"seller", "browser", "snapshot", "acct-idle"});
  auth_->set(control_server::UserAuth{"user-token", cloud_->base(), std::nullopt});
  EXPECT_EQ(out.stderr_text,
            "错误: 账号 acct-idle 没有运行中的浏览器,本机也不知道有这个账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n");
}

// The program's own cloud call (is there such an account?) reaches a cloud on HTTPS
// through the certificates VORLIX_CLOUD_CA_FILE names, as every cloud call does, and
// reads the account from the reply: a reply that does not hold it says it is not there.
TEST_F(Program, ItsOwnCloudCallTrustsTheCloudCaFileAndReadsTheAccount) {
  ASSERT_TRUE(testsupport::store_signed_in_session(""));
  testsupport::FakeCloud https(testsupport::FakeCloudOptions{.tls = true});
  const auto shop = [&https](const std::string& id, Reply reply) { https.on("GET", "/api/v1/seller/shops/" + id, reply); };
  shop("acct-idle", Reply::json(200, R"({"id":"acct-idle","name":"店铺"})"));
  shop("42", Reply::json(200, R"({"id":42})"));
  shop("empty", Reply::json(200, "{}"));
  shop("null", Reply::json(200, "null"));
  shop("other", Reply::json(200, R"({"id":"acct-idle"})"));
  shop("page", Reply::json(200, "<html>ok</html>"));
  shop("ghost", Reply::json(404, R"({"message":"not found"})"));
  shop("busy", Reply::json(503, R"({"message":"busy"})"));
  const auto not_running = [](const std::string& id) {
    return fmt::format("错误: 账号 {0} 的浏览器没有运行:请先用 `vorlix seller browser launch {0}` 启动,再运行此命令\n", id);
  };
  const auto no_such = [](const std::string& id) {
    return fmt::format("错误: 没有 ID 为 {} 的账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n", id);
  };
  const auto unknown = [](const std::string& id) {
    return fmt::format(
        "错误: 账号 {} 没有运行中的浏览器,本机也不知道有这个账号:请核对账号 ID(可在 seller 桌面端的账号列表中查看)\n", id);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acct-idle", not_running("acct-idle")}, {"42", not_running("42")},   {"empty", no_such("empty")},
      {"null", no_such("null")},               {"other", no_such("other")}, {"page", no_such("page")},
      {"ghost", no_such("ghost")},             {"busy", unknown("busy")},
  };
  const std::vector<std::pair<std::string, std::string>> env = {{"VORLIX_CORE_BASE", https.base()},
                                                                {"VORLIX_CLOUD_CA_FILE", https.ca_file()}};
  for (const auto& [account, err] : cases) {
    const auto out = vorlix({"seller", "browser", "snapshot", account}, env);
    EXPECT_EQ(out.exit_code, 1) << account;
    EXPECT_EQ(out.stderr_text, err) << account;
    auto asked = https.requests_to("/api/v1/seller/shops/" + account);
    ASSERT_EQ(asked.size(), 1u) << account;
    EXPECT_TRUE(asked[0].headers["authorization"].starts_with("Bearer ")) << account;
  }

  // Without the CA file the cloud's certificate is not trusted: nothing reaches it, and
  // the account is not known here.
  https.clear_requests();
  const auto untrusted = vorlix({"seller", "browser", "snapshot", "acct-idle"}, {{"VORLIX_CORE_BASE", https.base()}});
  EXPECT_EQ(untrusted.stderr_text, unknown("acct-idle"));
  EXPECT_TRUE(https.requests().empty());
}

// The help is the usage as one JSON value, on a terminal as in a pipe.
TEST_F(Program, HelpIsTheUsageJsonOnATerminalToo) {
  auto on_terminal = [](const std::string& words) {
    auto out = process::command("/usr/bin/script")
                   .args({"-qec", fmt::format("'{}' {}", VORLIX_CLI_PROGRAM, words), "/dev/null"})
                   .env("HOME", home_->path().string())
                   .output(64 << 20, std::chrono::minutes(10));
    EXPECT_TRUE(out) << out.error().message;
    std::string text = out ? out->stdout_text : "";
    std::erase(text, '\r');
    return text;
  };
  const std::string usage_json = "{\n  \"usage\": " + json::dump_compact(Json(kUsageText)) + "\n}\n";
  for (const std::string words : {"--help", "-h", "--help --json"}) {
    EXPECT_EQ(on_terminal(words), usage_json) << words;
    const auto piped = vorlix(shell_words(words));
    EXPECT_EQ(piped.exit_code, 0) << words;
    EXPECT_EQ(piped.stdout_text, usage_json) << words;
    EXPECT_TRUE(piped.stderr_text.empty()) << words;
  }
}

// Words that come back from a page or an app (a failure's text, a value in a reply)
// never act on the terminal: their control characters are shown as escapes, and a
// failure stays the one line "错误: " and its words, status 1.
TEST_F(Program, WordsFromAnAppNeverActOnTheTerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"找不到元素 #login", "找不到元素 #login"},
      {"boom\n错误: 伪造的一行\n失败代码: OK", R"(boom\n错误: 伪造的一行\n失败代码: OK)"},
      {"ok\rdone", R"(ok\rdone)"},
      {"\x1b]0;owned\x07title", R"(\u001b]0;owned\u0007title)"},
      {"\x1b[2J\x1b[Hclean", R"(\u001b[2J\u001b[Hclean)"},
      {"\xc2\x9b" "31mred\x7f", R"(\u009b31mred\u007f)"},
  };
  for (const auto& [words, shown] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    const auto failed = vorlix({"seller", "app", "fail-with", words});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.stdout_text.empty());
    EXPECT_EQ(failed.stderr_text, "错误: " + shown + "\n");

    // A reply's value is JSON, every control character escaped, and reads back as it was.
    const auto echoed = vorlix({"seller", "app", "echo", words});
    EXPECT_EQ(echoed.exit_code, 0) << echoed.stderr_text;
    const std::string out = echoed.stdout_text;
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char c) { return c == '\x1b' || c == '\r' || c == '\x07' || c == '\x7f'; }), 0);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    auto printed = json::parse(out);
    ASSERT_TRUE(printed) << out;
    EXPECT_EQ((*printed)["args"]["_args"][0], words);
  }
}

// A wedged app never holds the program for ever: the control request has a limit.
TEST(ProgramControl, ARequestTheAppNeverAnswersEndsAtTheTimeLimit) {
  testsupport::FakeCloud wedged;
  Reply hang;
  hang.hang = true;
  wedged.on("POST", "/control", hang);
  testsupport::TempDir dir;
  ASSERT_TRUE(control_client::daemon::write_endpoint_to(dir.path(), "seller",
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

// The app has exited and another process took its port: the endpoint files still name
// that port, and the program must neither send the token there nor believe the answer.
TEST(ProgramControl, AStalePortNeverReceivesTheToken) {
  auto ended = process::command("/bin/true").spawn();
  ASSERT_TRUE(ended) << ended.error().message;
  const pid_t gone = ended->pid();
  ASSERT_TRUE(ended->wait());

  testsupport::TempHome home;
  testsupport::FakeCloud taker;  // the process that took the port
  taker.on("POST", "/control", Reply::json(200, R"({"attested":true})"));
  const fs::path runtime = home.path() / ".vorlix" / "runtime";
  ASSERT_TRUE(control_client::daemon::write_endpoint_to(runtime, "seller", static_cast<std::uint16_t>(taker.port()),
                                                          "the-apps-token"));
  {
    std::ofstream pid(control_client::daemon::pid_file(runtime, "seller"), std::ios::trunc);
    pid << gone;
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"seller", "app", "ping"}, {"seller", "api", "GET", "shops"}, {"seller", "browser", "launch", "acct-1"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto out = process::command(VORLIX_CLI_PROGRAM).args(args).env("HOME", home.path().string()).output(64 << 20, std::chrono::minutes(10));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_TRUE(out->stdout_text.empty());
    EXPECT_EQ(out->stderr_text,
              fmt::format("错误: 未找到 seller 控制 daemon(端点文件已过期: 127.0.0.1:{} 由其他进程监听,不是 seller "
                          "桌面端(进程 {}),令牌未发送)—— 请先启动 seller 桌面端\n",
                          taker.port(), gone));
  }
  EXPECT_TRUE(taker.requests().empty());
}

// Any local program may open idle connections to the control server, token or not:
// 2,000 of them, more than the app's 1,024 descriptors, must leave `vorlix` answered.
// Idle connections are not let go by their own deadline here, so only the server's cap
// and eviction can make room.
TEST(ProgramControl, TheAppStaysAnsweredUnderAFloodOfIdleConnections) {
  testsupport::TempHome home;
  auto handler = std::make_shared<RecordingHandler>();
  auto tasks = runtime::TaskGroup::create();
  control_server::ServeOptions options;
  options.endpoint_dir = home.path() / ".vorlix" / "runtime";
  options.read_timeout = std::chrono::minutes(10);
  auto served = testsupport::block_on(control_server::serve(testsupport::run_time(), tasks, "seller", handler,
                                                            control_server::new_auth_store(), options));
  ASSERT_TRUE(served) << served.error().detail;
  {
    constexpr int kFlood = 2000;
    // The flood's own sockets, and 1,024 to spare for the server, as the app has.
    testsupport::DescriptorLimit limit(testsupport::open_descriptors() + kFlood + 1024);
    testsupport::Flood flood(*served, kFlood);
    ASSERT_EQ(flood.size(), static_cast<std::size_t>(kFlood));

    const auto started = std::chrono::steady_clock::now();
    auto out = process::command(VORLIX_CLI_PROGRAM)
                   .args({"seller", "app", "ping"})
                   .env("HOME", home.path().string())
                   .output(64 << 20, std::chrono::minutes(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
    EXPECT_EQ(out->stdout_text, "{\n  \"args\": {},\n  \"target\": \"ping\"\n}\n");
    RecordProperty("answered_under_flood_ms", static_cast<int>(took.count()));
    std::cout << "[flood] vorlix answered under 2,000 idle connections in " << took.count() << " ms\n";
  }
  EXPECT_EQ(handler->take().size(), 1u);
  tasks->close();
  EXPECT_TRUE(tasks->wait_idle(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vorlix::cli
