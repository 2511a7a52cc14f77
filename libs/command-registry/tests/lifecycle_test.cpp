/*
 * Tests the lifecycle commands, which read the state file in the home directory and report the
 * browsers that still run. One real headless Chromium serves the whole suite, while each test gets
 * its own temporary home and registry. Tests write a crafted state naming that browser, the test
 * process or a process that has ended, then run the command and compare its exact JSON. The
 * browser must be up before a state is crafted, because its port, pid and WebSocket address go
 * into the text.
 */
#include "vorlix/command_registry/lifecycle.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "harness.h"
#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::command_registry {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::run;

// One headless chromium for the whole suite; the cases only read it.
class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new testsupport::Chromium(); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  // Checked before each test, so a browser that failed to start is reported with its own error and
  // the test body does not run.
  void SetUp() override { ASSERT_TRUE(browser_->ok()) << browser_->error(); }

  static testsupport::Chromium& browser() { return *browser_; }

  fs::path state_file() const { return home.path() / ".vorlix" / "state.json"; }
  // The parent directory is made first because a new temporary home need not have one. The
  // assertions end this helper alone; the calling test goes on with its failure already recorded.
  void write_state(const std::string& text) {
    ASSERT_TRUE(files::create_dirs(state_file().parent_path()));
    ASSERT_TRUE(files::write_in_place(state_file(), text, 0600));
  }

  static Engines engines() {
    Engines e = testing::test_engines();
    // A loaded machine may take its time answering on loopback.
    e.devtools.http.probe_limit = std::chrono::seconds(30);
    e.devtools.limits.lookup = std::chrono::seconds(30);
    e.devtools.limits.reply = std::chrono::seconds(30);
    return e;
  }
  // Returns a value, so it cannot use the ASSERT macros, which return void. A failed command is
  // recorded and null is returned, and the caller's comparison then fails too instead of reading a
  // missing result.
  Json call(const char* name, Json args) {
    auto got = run(registry, name, std::move(args), CommandCtx{}, engines());
    EXPECT_TRUE(got.has_value()) << name << ": " << got.error();
    return got.value_or(nullptr);
  }

  // A pid that no process has: a child that has been reaped.
  static std::uint32_t dead_pid() {
    // The wait matters: a child that has ended but was not waited for is a zombie and still holds
    // its pid, so it could pass for a running process.
    auto child = process::command("true").spawn();
    EXPECT_TRUE(child.has_value());
    const auto pid = static_cast<std::uint32_t>(child->pid());
    EXPECT_TRUE(child->wait().has_value());
    return pid;
  }

  testsupport::TempHome home;
  Registry registry = Registry::builtin();

 private:
  // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite and shared by the
  // fixture objects, of which there is a new one for each test.
  static inline testsupport::Chromium* browser_ = nullptr;
};

// A state file as the desktop program might leave it, and oddities it must survive.
std::string crafted_state(const testsupport::Chromium& b, std::uint32_t dead) {
  // Uses the live browser's port with a different browser id, so something answers on the port but
  // is not the browser the entry recorded.
  const std::string other_instance = "ws://127.0.0.1:" + std::to_string(b.port()) +
                                     "/devtools/browser/00000000-0000-4000-8000-000000000000";
  // Doubled braces are literal ones for fmt. "pid-reused" pairs the browser's address with the
  // test's own pid, which is alive but is not that browser. "pid-huge" is 4294967296, one more
  // than 32 bits hold; cut down to 32 bits it would turn into 0. "pid-fraction" puts ".5" after a
  // real pid, so rounding it would name a live process.
  return fmt::format(R"({{
    "live": {{"accountId": "live", "profileId": "p-1", "sessionId": "s", "cdpPort": {port}, "pid": {pid},
              "cdpUrl": "{ws}", "launchedAt": "2026-01-01T00:00:00Z", "launchedBy": "seller", "kernel": "chromium"}},
    "live-no-url": {{"profileId": "p-2", "cdpPort": {port}, "pid": {pid}}},
    "pid-reused": {{"profileId": "p-3", "cdpPort": {port}, "pid": {self}, "cdpUrl": "{ws}"}},
    "other-instance": {{"profileId": "p-4", "cdpPort": {port}, "pid": {pid}, "cdpUrl": "{other}"}},
    "pid-only": {{"accountId": "someone-else", "profileId": "p-5", "pid": {self}}},
    "exited": {{"profileId": "p-6", "cdpPort": {port}, "pid": {dead}, "cdpUrl": "{ws}"}},
    "pid-absent": {{"cdpPort": {port}}},
    "pid-zero": {{"pid": 0}},
    "pid-negative": {{"pid": -{self}}},
    "pid-fraction": {{"pid": {self}.5}},
    "pid-text": {{"pid": "{self}"}},
    "pid-huge": {{"pid": 4294967296}},
    "not-an-object": 7
  }})",
                     fmt::arg("port", b.port()), fmt::arg("pid", b.pid()), fmt::arg("ws", b.browser_ws()),
                     fmt::arg("self", ::getpid()), fmt::arg("other", other_instance), fmt::arg("dead", dead));
}

TEST_F(Lifecycle, ListShowsOnlyBrowsersThatProveTheyStillRun) {
  const std::string text = crafted_state(browser(), dead_pid());
  write_state(text);

  const Json listed = call("lifecycle.list", Json::object());
  const std::string port = std::to_string(browser().port());
  const std::string pid = std::to_string(browser().pid());
  const std::string self = std::to_string(::getpid());
  // Keys in byte order; entries in the state's key order.
  EXPECT_EQ(json::dump_compact(listed),
            R"({"running":[)"
            R"({"accountId":"live","cdpPort":)" + port + R"(,"cdpUrl":")" + browser().browser_ws() +
                R"(","pid":)" + pid + "}," +
                R"({"accountId":"live-no-url","cdpPort":)" + port + R"(,"cdpUrl":null,"pid":)" + pid + "}," +
                R"({"accountId":"pid-only","cdpPort":null,"cdpUrl":null,"pid":)" + self + "}]}");
  EXPECT_EQ(files::read_all(state_file()).value(), text) << "reading never changes the file";
}

TEST_F(Lifecycle, StatusOfEachCraftedEntry) {
  write_state(crafted_state(browser(), dead_pid()));
  const std::string port = std::to_string(browser().port());
  const std::string pid = std::to_string(browser().pid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* account;
    std::string status;
  };
  // A running account reports 0 and an empty string where the list has null, and adds its
  // profileId. Anything else gets the short form with running set to false, including "nobody",
  // which has no entry, and "LIVE", because keys are compared with their case.
  const Case cases[] = {
      {"live", R"({"accountId":"live","cdpPort":)" + port + R"(,"cdpUrl":")" + browser().browser_ws() +
                   R"(","pid":)" + pid + R"(,"profileId":"p-1","running":true})"},
      {"live-no-url", R"({"accountId":"live-no-url","cdpPort":)" + port + R"(,"cdpUrl":"","pid":)" + pid +
                          R"(,"profileId":"p-2","running":true})"},
      {"pid-only", R"({"accountId":"pid-only","cdpPort":0,"cdpUrl":"","pid":)" + self +
                       R"(,"profileId":"p-5","running":true})"},
      {"pid-reused", R"({"accountId":"pid-reused","running":false})"},
      {"other-instance", R"({"accountId":"other-instance","running":false})"},
      {"exited", R"({"accountId":"exited","running":false})"},
      {"pid-absent", R"({"accountId":"pid-absent","running":false})"},
      {"pid-zero", R"({"accountId":"pid-zero","running":false})"},
      {"pid-negative", R"({"accountId":"pid-negative","running":false})"},
      {"pid-fraction", R"({"accountId":"pid-fraction","running":false})"},
      {"pid-text", R"({"accountId":"pid-text","running":false})"},
      {"pid-huge", R"({"accountId":"pid-huge","running":false})"},
      {"not-an-object", R"({"accountId":"not-an-object","running":false})"},
      {"nobody", R"({"accountId":"nobody","running":false})"},
      {"LIVE", R"({"accountId":"LIVE","running":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump_compact(call("lifecycle.status", Json{{"account_id", c.account}})), c.status) << c.account;
  }
}

TEST_F(Lifecycle, MissingOrUnreadableStateIsAnEmptyState) {
  // The empty text stands for no file at all, since nothing is written in that round. The later
  // rounds each overwrite the file: text that is not JSON, JSON that is not an object, and an
  // object with a trailing comma, which strict JSON does not allow.
  for (const char* text : {"", "not json", "[]", R"({"a":1,})"}) {
    if (*text) write_state(text);
    EXPECT_EQ(json::dump_compact(call("lifecycle.list", Json::object())), R"({"running":[]})") << text;
    EXPECT_EQ(json::dump_compact(call("lifecycle.status", Json{{"account_id", "a"}})),
              R"({"accountId":"a","running":false})")
        << text;
  }
  EXPECT_FALSE(fs::exists(home.path() / ".vorlix" / "state.json.corrupt")) << "readers move nothing aside";
}

TEST_F(Lifecycle, StatusNeedsTheAccount) {
  // Goes through run() directly because call() would count the expected error as a test failure.
  auto got = run(registry, "lifecycle.status", Json::object(), CommandCtx{}, engines());
  EXPECT_EQ(got.error().message, "缺少必填参数 account_id");
}

}  // namespace
}  // namespace vorlix::command_registry
