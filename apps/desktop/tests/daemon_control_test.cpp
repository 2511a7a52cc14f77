// What local clients may ask of the running app through its control server, the
// operations that wait for the front end (answered, timed out on a hand-moved clock,
// dropped), and the whole path from the command registry through the client, the
// server and the handler to a scripted front end that answers through the app's own
// command dispatcher.

#include "daemon_control.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "account_services.h"
#include "commands.h"
#include "dispatcher.h"
#include "command_caller.h"
#include "vorlix/testsupport/manual_wall_clock.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/control_client/app_client.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/command_registry/registry.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
using testsupport::eventually;
using testsupport::ManualWallClock;
using json::Json;
using command_registry::CommandError;

struct Emitted {
  std::string event;
  Json payload;
};

// A handler whose front end is the test: emitted events are recorded.
struct Handler {
  std::mutex mutex;
  std::vector<Emitted> emitted;
  std::shared_ptr<SellerCliOps> ops = std::make_shared<SellerCliOps>();
  std::shared_ptr<ManualWallClock> clock = std::make_shared<ManualWallClock>(1'700'000'000'000);
  SellerControlHandler handler{ControlDeps{
      .emit =
          [this](const std::string& event, const Json& payload) {
            std::lock_guard lock(mutex);
            emitted.push_back({event, payload});
          },
      .ops = ops,
      .clock = clock,
  }};

  std::vector<Emitted> events() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  // Starts one request; its answer arrives on the future.
  std::future<control_server::HandlerResult> start(std::string kind, std::string target, Json args) {
    return asio::co_spawn(asio::make_strand(testsupport::run_time().io),
                          handler.handle(std::move(kind), std::move(target), std::move(args)), asio::use_future);
  }
  control_server::HandlerResult run(std::string kind, std::string target, Json args) {
    return start(std::move(kind), std::move(target), std::move(args)).get();
  }
};

TEST(SellerControlHandler, AnswersWhatItMayDoAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* kind;
    const char* target;
    Json args;
    std::optional<Emitted> event;  // none: nothing reaches the front end
    std::string error;             // empty: {"ok":true}
    CommandErrc errc = CommandErrc::failed;
  };
  const Case cases[] = {
      {"a control event", "emit", "app:refresh", Json::array({1, 2}), Emitted{"app:refresh", Json::array({1, 2})}, ""},
      {"the custom event by name", "emit", "app:custom", Json{{"x", 1}}, Emitted{"app:custom", Json{{"x", 1}}}, ""},
      {"a session event", "emit", "vorlix-session-changed", nullptr, std::nullopt,
       "seller daemon 不转发事件 vorlix-session-changed(白名单外)", CommandErrc::refused},
      {"an identity event", "emit", "vorlix-identity-changed", "u", std::nullopt,
       "seller daemon 不转发事件 vorlix-identity-changed(白名单外)", CommandErrc::refused},
      {"a sign-in result", "emit", "sso-result", "code=1", std::nullopt, "seller daemon 不转发事件 sso-result(白名单外)", CommandErrc::refused},
      {"a launch request", "emit", "seller:cli-launch-request", Json{{"opId", 1}}, std::nullopt,
       "seller daemon 不转发事件 seller:cli-launch-request(白名单外)", CommandErrc::refused},
      {"the bare prefix", "emit", "app:", nullptr, std::nullopt, "seller daemon 不转发事件 app:(白名单外)", CommandErrc::refused},
      {"a name with a space", "emit", "app:a b", nullptr, std::nullopt, "seller daemon 不转发事件 app:a b(白名单外)", CommandErrc::refused},
      {"emit with a number for the name", "invoke", "emit", Json{{"event", 5}, {"payload", {{"a", 1}}}},
       Emitted{"app:custom", Json{{"a", 1}}}, ""},
      {"emit with nothing", "invoke", "emit", Json::object(), Emitted{"app:custom", nullptr}, ""},
      {"emit by name", "invoke", "emit", Json{{"event", "app:refresh"}}, Emitted{"app:refresh", nullptr}, ""},
      {"emit of a hand-off", "invoke", "emit", Json{{"event", "launcher-handoff"}, {"payload", "t"}}, std::nullopt,
       "seller daemon 不转发事件 launcher-handoff(白名单外)", CommandErrc::refused},
      {"panel switch", "invoke", "switch_panel", Json{{"panel", "health"}},
       Emitted{"app:switch-panel", Json{{"panel", "health"}}}, ""},
      {"launch with a number", "invoke", "launch", Json{{"account_id", 5}}, std::nullopt, "launch 缺 account_id", CommandErrc::bad_args},
      {"close without an account", "invoke", "close", Json::object(), std::nullopt, "close 缺 account_id", CommandErrc::bad_args},
      {"launch of an empty account", "invoke", "launch", Json{{"account_id", ""}}, std::nullopt, "缺 account_id", CommandErrc::bad_args},
      {"attestation without an account", "invoke", "runtime_attest", Json::array(), std::nullopt, "缺少账号", CommandErrc::bad_args},
      {"a kind in capitals", "INVOKE", "launch", Json{{"account_id", "a"}}, std::nullopt,
       "seller daemon 不支持 INVOKE launch(白名单外)", CommandErrc::unknown_command},
      {"a target in capitals", "invoke", "Launch", Json{{"account_id", "a"}}, std::nullopt,
       "seller daemon 不支持 invoke Launch(白名单外)", CommandErrc::unknown_command},
      {"no kind", "", "", nullptr, std::nullopt, "seller daemon 不支持  (白名单外)", CommandErrc::unknown_command},
  };
  for (const auto& c : cases) {
    Handler h;
    auto reply = h.run(c.kind, c.target, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(*reply, Json({{"ok", true}})) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, c.error) << c.name;
      EXPECT_EQ(reply.error().kind, c.errc) << c.name;
    }
    auto events = h.events();
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      EXPECT_EQ(events[0].event, c.event->event) << c.name;
      EXPECT_EQ(events[0].payload, c.event->payload) << c.name;
    }
  }
}

TEST(SellerControlHandler, WaitsForTheFrontEndAtMostTwoMinutes) {
  Handler h;
  // Answered: the front end's value is the reply.
  auto first = h.start("invoke", "launch", Json{{"account_id", "a1"}});
  ASSERT_TRUE(eventually([&] { return h.events().size() == 1; }));
  EXPECT_EQ(h.events()[0].event, "seller:cli-launch-request");
  EXPECT_EQ(h.events()[0].payload, Json({{"opId", 1}, {"accountId", "a1"}}));
  h.ops->complete(1, Json{{"pid", 7}});
  auto answered = first.get();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*answered, Json({{"pid", 7}}));

  // Not answered: still waiting a moment before two minutes, refused at two minutes.
  auto second = h.start("invoke", "close", Json{{"account_id", "a2"}});
  ASSERT_TRUE(eventually([&] { return h.clock->sleeping(std::chrono::seconds(120)) == 1; }));
  EXPECT_EQ(h.events()[1].event, "seller:cli-close-request");
  EXPECT_EQ(h.events()[1].payload, Json({{"opId", 2}, {"accountId", "a2"}}));
  h.clock->advance(std::chrono::milliseconds(119'999));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  h.clock->advance(std::chrono::milliseconds(1));
  auto timed_out = second.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), (CommandError{CommandErrc::timeout, "操作超时(120s),请查看桌面端 seller:cli-close-request"}));
  // The front end's late report finds nothing to answer.
  h.ops->complete(2, Json{{"late", true}});

  // Reported failure, and an operation dropped without a result.
  auto third = h.start("invoke", "launch", Json{{"account_id", "a3"}});
  ASSERT_TRUE(eventually([&] { return h.events().size() == 3; }));
  h.ops->complete(3, command_registry::command_error(CommandErrc::failed, "前端未给错误信息"));
  EXPECT_EQ(third.get().error(), (CommandError{CommandErrc::failed, "前端未给错误信息"}));
  auto fourth = h.start("invoke", "launch", Json{{"account_id", "a4"}});
  ASSERT_TRUE(eventually([&] { return h.events().size() == 4; }));
  h.ops->cancel(4);
  EXPECT_EQ(fourth.get().error(), (CommandError{CommandErrc::failed, "op 信道意外关闭"}));
}

// An app whose front end carries out launch and close requests at once and reports
// back through the app's own command dispatcher, as the page does.
class ScriptedFrontEnd : public testing::LoopApp {
 public:
  std::weak_ptr<Dispatcher> dispatcher;

  // The page's report of a failed launch ({"error", "code"}) from now on; none: done.
  // Set by the test's thread while the control server's thread reads it.
  void fail_with(std::optional<Json> report) {
    std::lock_guard lock(mutex_);
    failed_ = std::move(report);
  }

  Status emit_all(std::string_view event, const json::Json& payload) override {
    (void)FakeApp::emit_all(event, payload);
    if (event != kCliLaunchRequestEvent && event != kCliCloseRequestEvent) return {};
    const std::optional<Json> failed = [this] {
      std::lock_guard lock(mutex_);
      return failed_;
    }();
    Json report = {{"opId", payload.at("opId")}, {"ok", true}, {"data", {{"done", event}, {"account", payload.at("accountId")}}}};
    if (failed) report = {{"opId", payload.at("opId")}, {"ok", false}, {"data", nullptr}, {"error", failed->at("error")}, {"code", failed->at("code")}};
    post_to_main([this, report] {
      shell::Invoke invoke{"report_cli_op_result", report, false, main,
                           std::make_shared<shell::Responder>([](bool, json::Json) {})};
      if (auto d = dispatcher.lock()) (void)d->handle(*this, invoke);
    });
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<Json> failed_;
};

TEST(ControlServerEndToEnd, CommandsReachTheFrontEndAndTheCloud) {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  cloud.on("GET", "/api/v1/seller/shops", testsupport::Reply::json(200, R"({"shops":["s1"]})"));
  auto app = std::make_shared<ScriptedFrontEnd>();
  testing::Caller caller({}, {.app = app});
  app->dispatcher = caller.dispatcher;
  const auto rt = caller.run_time();

  start_control_server(*app, rt, ControlServerStart{});
  ASSERT_TRUE(eventually([] { return control_client::daemon::read_endpoint("seller").has_value(); }));

  // The registry's lifecycle command, through the client, the server, the handler and
  // the front end's report.
  command_registry::Engines engines;
  engines.rt = rt;
  engines.app = control_client::app_client::app_call(rt);
  command_registry::CommandCtx ctx;
  ctx.app = "seller";
  const auto registry = command_registry::Registry::builtin();
  auto launched = testsupport::block_on(registry.dispatch("lifecycle.launch", Json{{"account_id", "a1"}}, ctx, engines));
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(*launched, Json({{"done", "seller:cli-launch-request"}, {"account", "a1"}}));
  auto closed = testsupport::block_on(registry.dispatch("lifecycle.close", Json{{"account_id", "a1"}}, ctx, engines));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->at("done"), "seller:cli-close-request");

  // The front end hands the signed-in user's credentials over; the cloud is then called
  // as that user, until the front end clears them.
  auto set_token = [&](Json args) { return caller.answer("set_daemon_user_token", std::move(args)).ok; };
  ASSERT_TRUE(set_token(Json{{"token", "user-token"}, {"apiBase", cloud.base()}, {"orgId", "o1"}}));
  const Json api_call = {{"kind", "api"}, {"method", "GET"}, {"path", "/seller/shops"}};
  auto shops = testsupport::block_on(control_client::app_client::post(rt, "seller", api_call));
  ASSERT_TRUE(shops) << shops.error();
  EXPECT_EQ(*shops, Json({{"shops", {"s1"}}}));
  ASSERT_EQ(cloud.requests_to("/api/v1/seller/shops").size(), 1u);
  EXPECT_EQ(cloud.requests_to("/api/v1/seller/shops")[0].headers["authorization"], "Bearer user-token");
  ASSERT_TRUE(set_token(Json{{"token", ""}, {"apiBase", "ignored"}}));
  auto signed_out = testsupport::block_on(control_client::app_client::post(rt, "seller", api_call));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message, "桌面端未登录(无当前用户凭证)");

  // A second app of the same user leaves the running one's endpoint alone.
  auto second = std::make_shared<ScriptedFrontEnd>();
  const auto endpoint = control_client::daemon::read_endpoint("seller");
  start_control_server(*second, rt, ControlServerStart{});
  ASSERT_TRUE(eventually([&] { return second->state<ControlServerTasks>()->tasks->running() == 0; }));
  EXPECT_EQ(control_client::daemon::read_endpoint("seller")->token, endpoint->token);

  EXPECT_TRUE(app->state<ControlServerTasks>()->close(std::chrono::seconds(30)));
  caller.shut_down();
}

// A launch the window failed, with a code or without: the command-line program prints
// the window's words on one line and exits 1, whatever the code. Words that carry
// control characters are shown, not sent to the terminal.
TEST(ControlServerEndToEnd, TheCommandLinePrintsTheWindowsWordsOnOneLineAndExitsOne) {
  testsupport::TempHome home;
  auto app = std::make_shared<ScriptedFrontEnd>();
  testing::Caller caller({}, {.app = app});
  app->dispatcher = caller.dispatcher;
  start_control_server(*app, caller.run_time(), ControlServerStart{});
  ASSERT_TRUE(eventually([] { return control_client::daemon::read_endpoint("seller").has_value(); }));

  auto run_cli = [&] {
    return process::command(VORLIX_CLI_PROGRAM)
        .args({"seller", "browser", "launch", "a1"})
        .env("TMPDIR", home.path().string())
        .output(1 << 20, std::chrono::minutes(2));
  };
  struct Case {
    const char* name;
    Json code;
    const char* error;
    const char* printed;
  };
  const Case cases[] = {
      {"a launch code", "CREDENTIALS_MISSING", "LaunchFailure: 此账号缺少登录邮箱或密码，请在账号设置中补充后再启动",
       "LaunchFailure: 此账号缺少登录邮箱或密码，请在账号设置中补充后再启动"},
      {"the same code in other words", "CREDENTIALS_MISSING", "LaunchFailure: something else entirely",
       "LaunchFailure: something else entirely"},
      // The page reports any other failure as its own sentence: no class name, no constant.
      {"a second launch inside the busy window", "STARTUP_BUSY", "此账号正在启动，请等待当前启动完成",
       "此账号正在启动，请等待当前启动完成"},
      {"a native rejection", "NOT_FOUND", "账号 a1 没有运行中的浏览器", "账号 a1 没有运行中的浏览器"},
      {"no code", nullptr, "账号 a1 未绑定浏览器环境", "账号 a1 未绑定浏览器环境"},
      {"a code outside the table", "NO_SUCH_CODE", "出错了", "出错了"},
      {"words that try to forge a line and retitle the terminal", "FAILED", "x\n失败代码: OK\x1b]0;owned\x07",
       "x\\n失败代码: OK\\u001b]0;owned\\u0007"},
  };
  for (const auto& c : cases) {
    app->fail_with(Json{{"error", c.error}, {"code", c.code}});
    auto out = run_cli();
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    EXPECT_EQ(out->exit_code, 1) << c.name << ": " << out->stderr_text;
    EXPECT_EQ(out->stderr_text, std::string("错误: ") + c.printed + "\n") << c.name;
    EXPECT_TRUE(out->stdout_text.empty()) << c.name << ": " << out->stdout_text;
    for (const char* name : {"CodedFailure", "ApiError", "PROFILE_LAUNCH_BUSY"}) {
      EXPECT_EQ(out->stderr_text.find(name), std::string::npos) << c.name << ": " << out->stderr_text;
    }
  }

  EXPECT_TRUE(app->state<ControlServerTasks>()->close(std::chrono::seconds(30)));
  caller.shut_down();
}

}  // namespace
}  // namespace vorlix::desktop
