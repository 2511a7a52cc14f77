/*
 * Sends commands through a real dispatcher, as the page would, and checks the answer along with
 * what it leaves in the app's state, on disk or at a fake cloud. Most cases build a Caller and use
 * its call, which hands the command over, waits and gives back an Answer, or nullopt when the name
 * was declined. Bad arguments, refusals and results all come back that way, so error texts are
 * compared whole. Order of declaration matters: environment settings come before the Caller that
 * reads them, and locals captured by a service hook are declared first, so that they outlive the
 * dispatcher that calls it.
 */
#include "account_services.h"
#include "commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app_state.h"
#include "command_caller.h"
#include "fake_app.h"
#include "vorlix/login_work/generations.h"
#include "vorlix/session/ipc.h"
#include "vorlix/session/session.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

#include <fstream>

namespace vorlix::desktop {
namespace {

using testing::Answer;
using testing::Caller;
using testing::FakeApp;
using testing::LoopApp;

// For literals written in this code: the parse result is unwrapped without a check, so the text
// must be valid JSON.
json::Json J(const char* text) { return json::parse(text).value(); }

// Looks only at the table: the services are empty and no command is run.
TEST(CommandTable, NamesAndWhereTheyRun) {
  runtime::Pools pools({.io = 1, .blocking = 1});
  const auto table = command_table({}, pools.executors());
  std::set<std::string> names, inline_names, blocking_names;
  for (const auto& spec : table) {
    // A set swallows duplicates, so a name listed twice would only show as a puzzling count below;
    // the insert result names it.
    EXPECT_TRUE(names.insert(spec.name).second) << "listed twice: " << spec.name;
    // Everything that is not a task counts as inline here, the blocking kind included. So
    // "save_cli_config" lands in both sets, while "greet" lands only in this one.
    if (spec.runs != Runs::task) inline_names.insert(spec.name);
    if (spec.runs == Runs::inline_blocking) blocking_names.insert(spec.name);
  }
  // The 66 of the page's table, the files panel's own "open_local_file", the remote
  // file browser's "vm_sftp_home", "vm_sftp_save" and "vm_sftp_upload_file" and the
  // page's log lines, "append_page_log".
  EXPECT_EQ(names.size(), 71u);
  // Task commands are not compared name by name, and the count alone would miss one name swapped
  // for another. These three are therefore looked up by name.
  EXPECT_TRUE(names.contains("vm_sftp_home"));
  EXPECT_TRUE(names.contains("vm_sftp_save"));
  EXPECT_TRUE(names.contains("vm_sftp_upload_file"));
  // Compared as a whole set, so a command that is added, or moved between task and inline, fails
  // here until the list follows. Of the 71 names these 19 are inline, which leaves 52 that run as
  // tasks.
  const std::set<std::string> expected_inline = {
      "append_page_log",
      "account_runtime_device_id_cmd", "check_browser_installed",  "clear_session_credential",
      "cookie_sync_statuses_cmd",      "get_launch_args",          "greet",
      "open_devtools",                 "open_local_file",          "read_session_credential",
      "refresh_login_assist_cmd",      "report_cli_op_result",     "resize_main_window",
      "save_cli_config",               "set_compact_mode",         "set_daemon_user_token",
      "take_pending_launcher_handoffs", "take_pending_sso_results", "write_session_credential"};
  EXPECT_EQ(inline_names, expected_inline);
  // Those that wait on the session lock or write files keep the inline order but
  // never run on the window's thread.
  const std::set<std::string> expected_blocking = {
      "account_runtime_device_id_cmd", "check_browser_installed", "clear_session_credential", "open_local_file",
      "read_session_credential",       "save_cli_config",         "write_session_credential"};
  // These seven also appear in the inline list above; a command that changes to or from blocking
  // touches only this set, one that becomes a task touches both.
  EXPECT_EQ(blocking_names, expected_blocking);
}

// A name that differs by one capital or a trailing space is declined outright: the result is
// nullopt, not a failed answer.
TEST(Dispatch, NamesMatchExactly) {
  Caller caller;
  EXPECT_EQ(caller.call("Greet", J(R"({"name":"a"})")), std::nullopt);
  EXPECT_EQ(caller.call("greet ", J(R"({"name":"a"})")), std::nullopt);
  // An empty string is a valid argument and is not taken for a missing one; the next greeting
  // shows that spaces around a name are kept too.
  auto greeting = caller.call("greet", J(R"({"name":""})"));
  ASSERT_TRUE(greeting.has_value());
  EXPECT_TRUE(greeting->ok);
  EXPECT_EQ(greeting->value, "Hello, ! Welcome to Vorlix.");
  EXPECT_EQ(caller.call("greet", J(R"({"name":" 李 "})"))->value, "Hello,  李 ! Welcome to Vorlix.");
}

// Each payload is refused while its arguments are read, so the case needs no browser, cloud or
// session for the commands it names.
TEST(Dispatch, ArgumentsAreReadBeforeAnyBody) {
  Caller caller;
  struct Case {
    const char* name;
    const char* command;
    const char* payload;
    const char* message;
  };
  // The wording depends on where the fault lies. A missing top-level key reads "missing required
  // key", while a field missing inside `params` reads "missing field" and blames `params` as a
  // whole. Numbers are checked against their range (70000 is above the u16 maximum of 65535), and
  // the string "1" is not converted to a number.
  const Case cases[] = {
      {"fraction for a pid", "kill_browser", R"({"pid":12.5})",
       "invalid args `pid` for command `kill_browser`: invalid type: floating point `12.5`, expected u32"},
      {"port out of range", "cdp_evaluate_in_extension", R"({"cdpPort":70000,"expression":"1"})",
       "invalid args `cdpPort` for command `cdp_evaluate_in_extension`: invalid value: integer `70000`, expected u16"},
      {"scopes are required", "write_session_credential",
       R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"updatedBy":"x"})",
       "invalid args `scopes` for command `write_session_credential`: command write_session_credential missing "
       "required key scopes"},
      {"first of two missing keys", "login_account_cmd", R"({"cdpUrl":"x","jwt":"j","locale":"en"})",
       "invalid args `shopId` for command `login_account_cmd`: command login_account_cmd missing required key shopId"},
      {"guard that its reader refuses", "write_session_credential",
       R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"scopes":[],"updatedBy":"x","expectedSession":{"updatedAt":"1"}})",
       "invalid args `expectedSession` for command `write_session_credential`: invalid type: string \"1\", expected i64"},
      {"launch parameters that are a string", "launch_browser", R"({"params":"x"})",
       "invalid args `params` for command `launch_browser`: invalid type: string \"x\", expected struct LaunchParams"},
      {"launch parameters that are null", "launch_browser", R"({"params":null})",
       "invalid args `params` for command `launch_browser`: invalid type: null, expected struct LaunchParams"},
      {"launch parameters without a required field", "launch_browser", R"({"params":{}})",
       "invalid args `params` for command `launch_browser`: missing field `profileId`"},
      {"download parameters that are a number", "download_browser", R"({"params":5})",
       "invalid args `params` for command `download_browser`: invalid type: integer `5`, expected struct "
       "DownloadBrowserParams"},
      {"download parameters without the base", "download_browser", R"({"params":{"apiToken":"t"}})",
       "invalid args `params` for command `download_browser`: missing field `apiBase`"},
  };
  for (const auto& c : cases) {
    auto answer = caller.call(c.command, J(c.payload));
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_FALSE(answer->ok) << c.name;
    EXPECT_EQ(answer->value, c.message) << c.name;
  }
}

// A name in the table that has no body is still taken and answered with a failure, unlike an
// unknown name, which is declined. The table is made by hand because Caller always builds the full
// one.
TEST(Dispatch, CommandsOfAreasNotBuiltSayTheyAreNotAvailable) {
  // Declared first so that the pools outlive the dispatcher and the services that run on them.
  runtime::Pools pools{{.io = 1, .blocking = 1}};
  auto app = std::make_shared<LoopApp>();
  auto dispatcher = Dispatcher::create({CommandSpec{"later_cmd", Runs::task, {}, {}, {}, {}}}, pools.executors(),
                                      AccountServices::create(pools.executors()));
  auto call = testing::start_call(*app, *dispatcher, "later_cmd", json::Json::object());
  ASSERT_TRUE(call.handled());
  auto answer = call.wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "command not available in this build: later_cmd");
  // There is no Caller here to do this on destruction, so the case shuts the dispatcher down
  // itself, on the app's main thread.
  app->on_main([&] { dispatcher->shut_down(std::chrono::seconds(30)); });
}

// The temporary home comes first because the id is kept in a file below it.
TEST(Dispatch, DeviceIdIsMadeOnceAndReadAfter) {
  testsupport::TempHome home;
  Caller caller;
  auto first = caller.call("account_runtime_device_id_cmd");
  ASSERT_TRUE(first->ok) << first->value;
  ASSERT_TRUE(first->value.is_string());
  EXPECT_EQ(first->value.get<std::string>().size(), 36u);
  // Two equal answers could also come from memory, which is why the file is looked for as well.
  auto second = caller.call("account_runtime_device_id_cmd");
  EXPECT_EQ(second->value, first->value);
  auto file = home.path() / ".local/share/com.vorlix.seller/runtime-device-id";
  // When XDG_DATA_HOME is set it takes the place of .local/share under the home, so the expected
  // path moves with it.
  if (auto xdg = std::getenv("XDG_DATA_HOME")) file = std::filesystem::path(xdg) / "com.vorlix.seller/runtime-device-id";
  EXPECT_TRUE(std::filesystem::exists(file));
}

// With nothing registered, listing succeeds with an empty array rather than null, while asking for
// a sync of an unknown account fails with a message for the user.
TEST(Dispatch, SyncCommandsAnswerFromTheRegistry) {
  testsupport::TempHome home;
  Caller caller;
  auto listed = caller.call("cookie_sync_statuses_cmd", J(R"({"owner":"nobody-here:"})"));
  ASSERT_TRUE(listed->ok) << listed->value;
  EXPECT_EQ(listed->value, json::Json::array());
  auto now = caller.call("cookie_sync_now_cmd", J(R"({"accountId":"no-such-account","owner":"nobody-here:"})"));
  EXPECT_FALSE(now->ok);
  EXPECT_EQ(now->value, "该账号暂无可用同步任务，请重新启动浏览器");
}

// The counters live in the Caller's account services, so the case reads them directly instead of
// through another command.
TEST(Dispatch, RefreshLoginAssistBumpsTheShopsRefreshCount) {
  Caller caller;
  auto missing = caller.call("refresh_login_assist_cmd");
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value,
            "invalid args `shopId` for command `refresh_login_assist_cmd`: command refresh_login_assist_cmd missing "
            "required key shopId");
  // A shop that was never refreshed reads as 0, so the refused call can be checked without
  // preparing an entry.
  EXPECT_EQ(login_work::refresh_generation(caller.account->assist_generations, "dispatch-refresh-shop"), 0u)
      << "a refused call changes nothing";

  auto answer = caller.call("refresh_login_assist_cmd", J(R"({"shopId":"dispatch-refresh-shop"})"));
  ASSERT_TRUE(answer->ok) << answer->value;
  EXPECT_EQ(answer->value, nullptr);
  // The count goes from 0 to 1 by the time the answer arrives. The stop count is kept apart and
  // stays at 0, so a refresh is not mistaken for a stop.
  EXPECT_EQ(login_work::refresh_generation(caller.account->assist_generations, "dispatch-refresh-shop"), 1u);
  EXPECT_EQ(login_work::stop_generation(caller.account->assist_generations, "dispatch-refresh-shop"), 0u);
}

// A token for the preflight: subject and organisation, an hour from expiry.
std::string preflight_token() {
  // A token's expiry is in seconds while now_ms gives milliseconds, hence the division:
  // 1700000000000 ms becomes 1700000000, and with the hour added 1700003600.
  return testsupport::unsigned_jwt({{"sub", "u1"}, {"organization_id", "o1"}, {"exp", session::now_ms() / 1000 + 3600}});
}

TEST(Dispatch, PreflightAccountLoginResolvesNullOrRejectsWithTheFailureObject) {
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  const std::string base = cloud.base() + "/api/v1";
  // Unsets the variable on scope exit, also when an ASSERT returns early, so later cases do not
  // see this cloud's address. A value set beforehand is not restored.
  struct ProductionBase {
    explicit ProductionBase(const std::string& value) { ::setenv("VORLIX_PRODUCTION_API_BASE", value.c_str(), 1); }
    ~ProductionBase() { ::unsetenv("VORLIX_PRODUCTION_API_BASE"); }
  } production(base);
  cloud.on("GET", "/api/v1/seller/shops/dispatch-shop-ok/launch-login-package",
           testsupport::Reply::json(200, R"({"username":"u","password":"p","dsl":{"steps":[{}],
             "selectors":{"login.emailInput":["#e"],"login.passwordInput":["#p"]}}})"));
  // The reply's body is empty, so the code, the message and the retryable flag checked below come
  // from the app's reading of the 403, not from the cloud.
  cloud.on("GET", "/api/v1/seller/shops/dispatch-shop-denied/launch-login-package",
           testsupport::Reply::json(403, "{}"));
  // Built only now because the cloud settings are read from the environment when the dispatcher is
  // created.
  Caller caller;
  const auto token = preflight_token();

  auto passed = caller.call("preflight_account_login_cmd",
                            {{"shopId", "dispatch-shop-ok"}, {"profileId", "p1"}, {"base", base}, {"jwt", token}});
  ASSERT_TRUE(passed->ok) << passed->value;
  EXPECT_EQ(passed->value, nullptr);
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].headers["authorization"], "Bearer " + token);

  auto denied = caller.call("preflight_account_login_cmd",
                            {{"shopId", "dispatch-shop-denied"}, {"profileId", "p1"}, {"base", base}, {"jwt", token}});
  EXPECT_FALSE(denied->ok);
  EXPECT_EQ(denied->value, J(R"({"code":"ACCESS_DENIED","message":"当前用户没有此账号的浏览器使用权限","retryable":false})"));
  EXPECT_EQ(json::dump_compact(denied->value), R"({"code":"ACCESS_DENIED","message":"当前用户没有此账号的浏览器使用权限","retryable":false})")
      << "members in order";

  // A number for shopId fails in argument reading, before the preflight itself, so the error is a
  // plain string and not an object with a code.
  auto not_text = caller.call("preflight_account_login_cmd",
                              {{"shopId", 7}, {"profileId", "p1"}, {"base", base}, {"jwt", token}});
  EXPECT_FALSE(not_text->ok);
  EXPECT_TRUE(not_text->value.is_string()) << "argument errors stay the shell's texts";
  // Still the two requests from the calls above: the refused one never reached the cloud.
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST(Dispatch, CompactMode) {
  Caller caller;
  // Without its argument the command fails, and the flag must stay as it was.
  EXPECT_FALSE(caller.call("set_compact_mode")->ok);
  EXPECT_FALSE(caller.app.state<CompactMode>()->on.load());
  EXPECT_TRUE(caller.call("set_compact_mode", J(R"({"compact":true})"))->ok);
  EXPECT_TRUE(caller.app.state<CompactMode>()->on.load());
}

// Taking a queue returns its entries in the order they were pushed and empties it. A later take
// gives an empty array, not null, and the two queues do not mix.
TEST(Dispatch, PendingQueuesDrainOnce) {
  Caller caller;
  caller.app.state<PendingHandoffTickets>()->push("t1");
  caller.app.state<PendingHandoffTickets>()->push("t2");
  caller.app.state<PendingSsoResults>()->push("code=1");
  EXPECT_EQ(caller.call("take_pending_launcher_handoffs")->value, J(R"(["t1","t2"])"));
  EXPECT_EQ(caller.call("take_pending_launcher_handoffs")->value, J("[]"));
  EXPECT_EQ(caller.call("take_pending_sso_results")->value, J(R"(["code=1"])"));
  EXPECT_EQ(caller.call("take_pending_sso_results")->value, J("[]"));
}

// Follows one operation from both ends: it is registered with the app's SellerCliOps, reported
// through the command as the page does, and its result read from the waiter.
TEST(Dispatch, ReportCliOpResult) {
  Caller caller;
  auto& ops = *caller.app.state<SellerCliOps>();
  struct Case {
    const char* name;
    const char* payload;  // opId is filled in
    ControlResult result;
  };
  // Absent and null data both turn into {"ok":true}, so the waiter gets a value either way. On
  // failure the data is dropped: error "boom" with data 1 yields only "boom". A failure without
  // words gets a default message.
  const Case cases[] = {
      {"ok with data", R"({"ok":true,"data":{"pid":7}})", J(R"({"pid":7})")},
      {"ok without data", R"({"ok":true})", J(R"({"ok":true})")},
      {"ok with null data", R"({"ok":true,"data":null})", J(R"({"ok":true})")},
      {"failure with error", R"({"ok":false,"error":"boom","data":1})", command_registry::command_error(command_registry::CommandErrc::failed, "boom")},
      {"failure without error", R"({"ok":false})", command_registry::command_error(command_registry::CommandErrc::failed, "前端未给错误信息")},
  };
  const auto rt = testsupport::run_time();
  for (const auto& c : cases) {
    // Registration comes first because it hands out the id that the report must carry.
    auto [id, waiter] = ops.register_op(rt.io);
    auto payload = J(c.payload);
    payload["opId"] = id;
    auto answer = caller.call("report_cli_op_result", payload);
    ASSERT_TRUE(answer->ok) << c.name;
    EXPECT_EQ(answer->value, nullptr) << c.name;
    // The report has already been made, so the result must be kept until someone waits for it. The
    // limit turns a lost result into a failure instead of a hang.
    auto outcome = testsupport::block_on(SellerCliOps::wait(waiter, runtime::system_wall_clock(), std::chrono::seconds(30)));
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(*outcome, c.result) << c.name;
    // A second report for the same operation changes nothing.
    EXPECT_TRUE(caller.call("report_cli_op_result", payload)->ok) << c.name;
  }
  // A report for an operation nobody waits for is still answered as a success, so the page sees no
  // error when its report comes too late.
  EXPECT_TRUE(caller.call("report_cli_op_result", J(R"({"opId":999,"ok":true})"))->ok) << "unknown id";
}

TEST(Dispatch, DaemonUserToken) {
  Caller caller;
  auto& auth = *caller.app.state<SellerDaemonAuth>();
  EXPECT_TRUE(caller.call("set_daemon_user_token", J(R"({"token":"t","apiBase":"https://b","orgId":"o"})"))->ok);
  ASSERT_TRUE(auth.get().has_value());
  EXPECT_EQ(auth.get()->token, "t");
  EXPECT_EQ(auth.get()->org_id, "o");
  // An empty token means signed out: it clears the whole record, and the apiBase sent with it is
  // not stored.
  EXPECT_TRUE(caller.call("set_daemon_user_token", J(R"({"token":"","apiBase":"ignored"})"))->ok);
  EXPECT_FALSE(auth.get().has_value());
}

TEST(Dispatch, WindowCommands) {
  Caller caller;
  auto bad = caller.call("resize_main_window", J(R"({"width":0,"height":600})"));
  EXPECT_EQ(bad->value, "Window dimensions must be positive and finite");
  EXPECT_TRUE(caller.call("resize_main_window", J(R"({"width":1000,"height":700})"))->ok);
  EXPECT_EQ(caller.app.main->size_, (shell::PhysicalSize{1000, 700}));

  EXPECT_TRUE(caller.call("open_devtools")->ok);
  // The last argument sends the call without a window; open_devtools acts on the calling window,
  // so it has to fail.
  auto not_a_window = caller.call("open_devtools", json::Json::object(), false);
  EXPECT_FALSE(not_a_window->ok);

  caller.app.has_main = false;
  // The same size was accepted above, so the missing window is the only reason left to refuse.
  EXPECT_EQ(caller.call("resize_main_window", J(R"({"width":1000,"height":700})"))->value, "Main window unavailable");
}

// The arguments come back unchanged and in order, with the program's own path still first.
TEST(Dispatch, LaunchArgsAsStarted) {
  CommandServices services;
  services.launch_args = {"/usr/bin/vorlix-seller", "--x", "vorlix-seller://sso/result?a=1"};
  Caller caller(services);
  EXPECT_EQ(caller.call("get_launch_args")->value, json::Json(services.launch_args));
}

TEST(Dispatch, SessionCommandsAndTheFlushAfterAWrite) {
  testsupport::TempHome home;
  // Atomic because the hook may run on a thread other than the test's.
  std::atomic<int> flushes{0};
  CommandServices services;
  services.after_session_write = [&](AccountServices&) { ++flushes; };
  Caller caller(services);

  // With nothing stored the answer is null, which differs from the logged-out record that a clear
  // leaves behind at the end of this case.
  EXPECT_EQ(caller.call("read_session_credential")->value, nullptr);
  auto written = caller.call("write_session_credential",
                             J(R"({"accessToken":"a","refreshToken":"r","expiresAt":99,"userKey":null,
                                  "orgId":"o1","scopes":["s"],"updatedBy":"web"})"));
  ASSERT_TRUE(written->ok) << written->value;
  EXPECT_EQ(flushes.load(), 1);
  auto view = caller.call("read_session_credential")->value;
  // With a null userKey the key is built from the organisation alone: no user part, a colon, then
  // "o1".
  EXPECT_EQ(view["userKey"], ":o1");
  EXPECT_EQ(view["loggedOut"], false);

  // An empty expectedSession still counts as a guard. It does not match the session stored above,
  // so the write is refused.
  auto guarded = caller.call("write_session_credential",
                             J(R"({"accessToken":"b","refreshToken":"r","expiresAt":100,"scopes":[],"updatedBy":"web",
                                  "expectedSession":{}})"));
  EXPECT_EQ(guarded->value, "session changed");
  EXPECT_EQ(flushes.load(), 1) << "no flush after a refused write";

  EXPECT_TRUE(caller.call("clear_session_credential")->ok);
  EXPECT_EQ(caller.call("read_session_credential")->value["loggedOut"], true);
}

TEST(Dispatch, ShopAuthorisation) {
  const std::string good =
      "https://sellercentral.amazon.de/apps/authorize/consent?state=" + std::string(43, 'a') +
      "&application_id=amzn1.sellerapps.app.x";
  {
    Caller caller;
    // No browser is running for a1 either, yet the answer is about the address: the address is
    // checked before the registry is asked.
    EXPECT_EQ(caller.call("open_shop_authorization_cmd", {{"accountId", "a1"}, {"url", "nope"}})->value,
              "无效的授权地址");
    // Through the registry: a browser the shared state does not record cannot be vouched for.
    testsupport::TempHome home;
    EXPECT_EQ(caller.call("open_shop_authorization_cmd", {{"accountId", "a1"}, {"url", good}})->value,
              "旧浏览器不支持运行会话核验，请通过新版客户端重新启动");
  }
  std::vector<std::tuple<std::string, std::string, json::Json>> dispatched;
  CommandServices services;
  // Takes the registry's place: it records each request and fails for the account "broken", so
  // both outcomes can be seen without a browser.
  services.registry_dispatch = [&](const std::string& cmd, const std::string& account,
                                   const json::Json& args) -> std::expected<json::Json, std::string> {
    dispatched.emplace_back(cmd, account, args);
    if (account == "broken") return std::unexpected(std::string("浏览器未运行"));
    return json::Json{{"opened", true}};
  };
  Caller caller(services);
  auto opened = caller.call("open_shop_authorization_cmd", {{"accountId", "a1"}, {"url", good}});
  EXPECT_TRUE(opened->ok);
  EXPECT_EQ(opened->value, nullptr) << "the registry's value is not passed on";
  ASSERT_EQ(dispatched.size(), 1u);
  // The command is translated into a general one, browser.tab with op "new" and the address as
  // target; the account travels separately and not among the arguments.
  EXPECT_EQ(std::get<0>(dispatched[0]), "browser.tab");
  EXPECT_EQ(std::get<1>(dispatched[0]), "a1");
  EXPECT_EQ(std::get<2>(dispatched[0]), (json::Json{{"op", "new"}, {"target", good}}));
  // The registry's error text, unlike its value, reaches the page word for word.
  EXPECT_EQ(caller.call("open_shop_authorization_cmd", {{"accountId", "broken"}, {"url", good}})->value,
            "浏览器未运行");
}

}  // namespace
}  // namespace vorlix::desktop

namespace vorlix::desktop {
namespace {

// The page sends only apiBase and token, so the save must merge with the file: those two are
// replaced, and browserPath, which the payload does not mention, survives.
TEST(Dispatch, SaveCliConfigKeepsTheBrowserPath) {
  testsupport::TempHome home;
  const auto file = home.path() / ".vorlix" / "config.json";
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content is on file
  // before the command reads it.
  std::ofstream(file) << R"({"apiBase":"old","token":"t0","browserPath":"/opt/b"})";
  Caller caller;
  auto saved = caller.call("save_cli_config", J(R"({"apiBase":"https://x/api/v1","token":"t1"})"));
  ASSERT_TRUE(saved->ok) << saved->value;
  auto stored = json::parse(*files::read_all(file)).value();
  // Compares the whole object, so a lost key or an extra one fails as well as a wrong value.
  EXPECT_EQ(stored, J(R"({"apiBase":"https://x/api/v1","token":"t1","browserPath":"/opt/b"})"));
}

}  // namespace
}  // namespace vorlix::desktop
