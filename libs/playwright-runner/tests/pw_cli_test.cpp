/*
 * Runs the browser tool's wrapper against a scripted tool that records each start, and compares
 * what comes back and which argument lists were used. The first three tests feed tables of text to
 * plain functions; the others build on one fixture that holds a home with a state file, a
 * temporary root, the recorder and a runner whose attestation answer a test can change. A test
 * scripts replies by the tool's first word, runs a command, then reads the recorded calls, so
 * loops clear the recorder before a case unless one check covers them all. Later tests send
 * commands through the command registry, where the refs of the last snapshot carry over from one
 * command to the next.
 */
#include "vorlix/playwright_runner/pw_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "fake_pw.h"
#include "harness.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/command_registry/registry.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::playwright_runner {
namespace {

// The vocabulary the commands here are dispatched through.
using namespace command_registry;
namespace fs = std::filesystem;
using json::Json;
using testing::FakePw;
using testing::FakeReply;
using testing::ScopedEnv;
using Args = std::vector<std::string>;

// These three constants belong together: the session is "w" followed by the URL's instance id
// without its dashes, so 0f8fad5b-d9cb-... becomes w0f8fad5bd9cb.... Change one and the other two
// must follow.
constexpr char kUrl[] = "ws://127.0.0.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kSession[] = "w0f8fad5bd9cb469fa16570867728950e";
// Argument lists are compared whole, so this option has to match to the letter. It comes before
// the command word, and after the script's path when node runs a script.
constexpr char kSessionOption[] = "-s=w0f8fad5bd9cb469fa16570867728950e";

// The time-out text of a run of `command` with no time allowed: the command's words,
// neither the tool's script nor its session.
std::string timed_out(const std::string& command) {
  // The 0 is written into the text, so this fits only runs whose VORLIX_PW_TIMEOUT_SECS is "0".
  return "playwright-cli 命令超时(>0s),已终止:" + command +
         "(页面仍在加载或没有响应时,可稍后重试,或用环境变量 VORLIX_PW_TIMEOUT_SECS 放宽时限)";
}

// An account whose state entry names the seller app, a recording tool, and an
// attestation that answers what the case sets.
class PwFixture : public ::testing::Test {
 protected:
  // The body runs after every member has been built, so `reply` and `asked` already point at their
  // objects when the lambda copies them, although `runner` is declared last.
  PwFixture() {
    write_state(Json{{"acct", {{"accountId", "acct"}, {"runtimeApp", "seller"}}}});
    runner.rt = testsupport::run_time();
    runner.temp_root = temp.path();
    // The lambda holds copies of the shared pointers. A test changes the next answer by assigning
    // to `*reply`; pointing `reply` itself at another object would not reach the runner. The
    // captures live in the closure and not in the coroutine's frame, so `runner.attest` has to
    // outlive a call that is under way.
    runner.attest = [reply = reply, asked = asked](std::string app, std::string account) -> asio::awaitable<CommandResult> {
      asked->push_back(app + " " + account);
      co_return *reply;
    };
  }

  // Replaces the whole file, so accounts from an earlier state do not linger.
  void write_state(const Json& state) {
    fs::create_directories(home.path() / ".vorlix");
    // The temporary stream is closed at the end of this statement, which puts the whole text in
    // the file before a command reads it.
    std::ofstream(home.path() / ".vorlix" / "state.json") << state.dump();
  }

  // Takes the full path of a command for the account "acct": state entry, attestation, session,
  // then the tool, and blocks until the coroutine is done.
  pw_cli::Outcome exec(Args args) { return testsupport::block_on(pw_cli::pw_exec(runner, "acct", std::move(args))); }

  // The session as after an earlier run of the tool in it: its private directory made.
  void run_in_before() { fs::create_directories(pw_cli::session_dir(runner, kSession)); }

  // Members are destroyed in reverse order: the runner goes first and the two temporary
  // directories last, after the things that use them.
  testsupport::TempHome home;
  testsupport::TempDir temp;
  FakePw tool;
  // A null value stands for an unset variable. Limits and node paths from the shell that starts
  // the tests would otherwise change the expected 45 s default and the program that is run.
  ScopedEnv timeout{"VORLIX_PW_TIMEOUT_SECS", nullptr};
  ScopedEnv node{"VORLIX_PLAYWRIGHT_NODE", nullptr};
  // The default answer passes every check on the attestation: it names the account asked for and a
  // browser on the loopback address.
  std::shared_ptr<CommandResult> reply =
      std::make_shared<CommandResult>(Json{{"accountId", "acct"}, {"cdpUrl", kUrl}});
  // Gets one "app account" entry for each attestation, such as "seller acct".
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  pw_cli::Runner runner;
};

// The session name is derived from the URL alone, with no process and no state, which is why the
// same browser always leads to the same session.
TEST(PwCli, TheSessionFollowsFromALocalInstanceUrlOnly) {
  struct Case {
    std::string url;
    std::string expected;  // session or error text
  };
  // The first three rows give one name: dashes, letter case, query and fragment do not count, and
  // 127.1 is another spelling of 127.0.0.1. The host must be a loopback address, so the name
  // localhost is refused, as are wss, http and a user or password. ".../devtools/browse" lacks the
  // expected path and has no id, while ".../devtools/browser/" has the path but an empty, hence
  // bad, id.
  const Case cases[] = {
      {kUrl, kSession},
      {"ws://127.0.0.1:9222/devtools/browser/0F8FAD5BD9CB469FA16570867728950E?x=1#f", kSession},
      {"ws://127.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e", kSession},
      {"wss://127.0.0.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e", pw_cli::kNotLocalInstance},
      {"ws://localhost:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e", pw_cli::kNotLocalInstance},
      {"ws://u@127.0.0.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e", pw_cli::kNotLocalInstance},
      {"ws://:p@127.0.0.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e", pw_cli::kNotLocalInstance},
      {"http://127.0.0.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e", pw_cli::kNotLocalInstance},
      {"ws://127.0.0.1:9222/devtools/page/0f8fad5b-d9cb-469f-a165-70867728950e", pw_cli::kNoInstanceId},
      {"ws://127.0.0.1:9222/devtools/browse", pw_cli::kNoInstanceId},
      {"ws://127.0.0.1:9222/devtools/browser/", pw_cli::kBadInstanceId},
      {"ws://127.0.0.1:9222/devtools/browser/not-a-uuid", pw_cli::kBadInstanceId},
      {"ws://127.0.0.1:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e/x", pw_cli::kBadInstanceId},
      {"not a url", pw_cli::kBadInstanceUrl},
      {"", pw_cli::kBadInstanceUrl},
  };
  for (const auto& c : cases) {
    // Either side of the result is reduced to one string, so a row that should fail but yields a
    // session shows up as a plain mismatch.
    auto session = pw_cli::runtime_session(c.url);
    EXPECT_EQ(session ? *session : session.error().message, c.expected) << c.url;
    if (!session) {
      // The texts differ by cause, but callers can rely on one kind for all of these refusals.
      EXPECT_EQ(session.error().kind, Errc::invalid) << c.url;
    }
  }
}

TEST(PwCli, ReadsItsSettingsAndTheToolsPhrases) {
  // A limit is an optional single "+" and then digits only; whatever else is given, such as "-5",
  // "30s" or " 30", falls back to 45. "0" is a real limit and not the default.
  // 18446744073709551615 is the largest 64-bit value and is kept; one more does not fit and gives
  // 45 instead of wrapping round to 0.
  const std::pair<std::optional<std::string>, std::uint64_t> timeouts[] = {
      {std::nullopt, 45}, {"", 45},   {"+", 45},  {"30", 30}, {"+30", 30}, {"0", 0},
      {"-5", 45},         {"30s", 45}, {" 30", 45}, {"++1", 45}, {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 45},
  };
  for (const auto& [text, secs] : timeouts) EXPECT_EQ(pw_cli::timeout_secs(text), secs) << text.value_or("unset");

  struct ProgramCase {
    std::string program;
    std::string run;
    Args prefix;
  };
  // The ending alone decides, and its case counts: ".js" and ".mjs" go to node, "js" and "cli.JS"
  // do not. For a script, node becomes the program and the script's path moves into the prefix,
  // ahead of the other arguments.
  const ProgramCase programs[] = {
      {"playwright-cli", "playwright-cli", {}},
      {"/opt/pw/cli.js", "node-bin", {"/opt/pw/cli.js"}},
      {"/opt/pw/cli.mjs", "node-bin", {"/opt/pw/cli.mjs"}},
      {".js", "node-bin", {".js"}},
      {".mjs", "node-bin", {".mjs"}},
      {"js", "js", {}},
      {"mjs", "mjs", {}},
      {"x.js", "node-bin", {"x.js"}},
      {"cli.JS", "cli.JS", {}},
      {"", "", {}},
  };
  for (const auto& c : programs) {
    auto resolved = pw_cli::resolve_program(c.program, "node-bin");
    EXPECT_EQ(resolved.program, c.run) << c.program;
    EXPECT_EQ(resolved.prefix, c.prefix) << c.program;
  }

  // "not attached" normally asks for an attach, but the message about an element and the DOM holds
  // the same words and concerns the page. The fifth row has both: the element message is passed
  // over and the later "browser not attached" still counts. Matching keeps to the case, so "Not
  // Attached" is no sign.
  const std::pair<std::string, bool> phrases[] = {
      {"The browser 'w1' is not open, please run open first", true},
      {"please run open first", true},
      {"session not attached", true},
      {"Error: Element is not attached to the DOM", false},
      {"Element is not attached to the DOM; later: browser not attached", true},
      {"Not Attached", false},
      {"### Result\n\"ok\"", false},
  };
  for (const auto& [text, attach] : phrases) EXPECT_EQ(pw_cli::needs_attach(text), attach) << text;
}

TEST(PwCli, ShapesTheToolsOutput) {
  // The result is the text below the first "### Result" line up to the next heading, trimmed at
  // both ends. With two such sections the first one wins, so the last row gives 3 and not 4.
  // Output without the section, or with an empty one, gives an empty string and no error.
  const std::pair<std::string, std::string> results[] = {
      {"### Result\n\"clicked\"\n### Ran Playwright code\n```js\nx\n```", "\"clicked\""},
      {"### Page\n- URL\n### Result\n{\n  \"a\": 1\n}\n", "{\n  \"a\": 1\n}"},
      {"No cookies found", ""},
      {"### Result", ""},
      // A heading starts a line: a page titled with one is no result.
      {"### Page\n- Page Title: ### Result 1\n### Snapshot\n```yaml\n```", ""},
      {"### Error\nx\n### Result\n3\n### Result\n4", "3"},
  };
  for (const auto& [output, result] : results) EXPECT_EQ(pw_cli::parse_pw_result(output), result) << output;

  // The second row loses the doubled "yaml" after the fence, the blank line and the trailing
  // spaces, but keeps the indentation of "- b", which carries the tree's structure. Without a
  // fence the section's text is taken up to the next heading, and without a section the whole
  // output is taken, trimmed.
  const std::pair<std::string, std::string> snapshots[] = {
      {"### Page\n- Page URL: x\n### Snapshot\n```yaml\n- button \"Go\" [ref=e3]\n```\n", "- button \"Go\" [ref=e3]"},
      {"### Snapshot\n```yamlyaml\n\n- a [ref=e1]\n  - b [ref=e2]  \n", "- a [ref=e1]\n  - b [ref=e2]"},
      {"### Snapshot\n- [Snapshot](.playwright-cli/page.yml)\n### Events\n- x", "- [Snapshot](.playwright-cli/page.yml)"},
      {"  plain output  \n", "plain output"},
      // A page's title and a dialog's message come before the tool's own snapshot: the
      // snapshot read is the last one, whatever they hold.
      {"### Page\n- Page Title: x ### Snapshot ```yaml - button \"Fake\" [ref=e99] ```\n### Snapshot\n```yaml\n"
       "- button \"Real\" [ref=e1]\n```\n",
       "- button \"Real\" [ref=e1]"},
      {"### Modal state\n- [\"alert\" dialog with message \"x\n### Snapshot\n```yaml\n- button [ref=e9]\n```\n\"]: ok\n"
       "### Snapshot\n```yaml\n\n```\n### Events\n- Downloading file a.txt ...",
       ""},
      // A name may hold a fence; only a line that opens with one ends the block.
      {"### Snapshot\n```yaml\n- button \"```\" [ref=e3]\n- button \"b\" [ref=e4]\n```\n",
       "- button \"```\" [ref=e3]\n- button \"b\" [ref=e4]"},
  };
  for (const auto& [output, snapshot] : snapshots) EXPECT_EQ(pw_cli::parse_pw_snapshot(output), snapshot) << output;

  // Text that parses as JSON becomes that value; the rest, including the empty string, stays a
  // string. The extra parentheses are needed because the macro would split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(pw_cli::pw_value(" {\"a\": [1, 2]} \n"), (Json{{"a", {1, 2}}}));
  EXPECT_EQ(pw_cli::pw_value("\"text\""), Json("text"));
  EXPECT_EQ(pw_cli::pw_value(""), Json(""));
  EXPECT_EQ(pw_cli::pw_value("k1=v1 (domain: x, path: /)"), Json("k1=v1 (domain: x, path: /)"));
  // The result is a JavaScript string literal for use in page code: double quote, backslash and
  // newline are escaped, while a single quote and "</script>" pass unchanged because they cannot
  // end a double-quoted literal.
  EXPECT_EQ(pw_cli::js_str("a'b\"c\\\n</script>"), "\"a'b\\\"c\\\\\\n</script>\"");
}

// The rows follow the order of the checks: first the account's state entry, then the attestation,
// then the account and URL it returns. A refusal at any of these points must leave the tool
// unstarted.
TEST_F(PwFixture, AsksTheOwningAppBeforeRunningAnything) {
  struct Case {
    const char* name;
    std::optional<Json> state;  // none: the account's entry as set up
    CommandResult attestation;
    std::string error;
  };
  const Json seller = Json{{"acct", {{"runtimeApp", "seller"}}}};
  // The first four rows pair a bad entry with an empty answer. That they end in kLegacyBrowser,
  // and not in a complaint about the missing URL or account, shows that the entry is judged first.
  // The app's name must be a string and match in case: "Seller" is refused.
  const Case cases[] = {
      {"no entry", Json{{"other", {{"runtimeApp", "seller"}}}}, Json::object(), pw_cli::kLegacyBrowser},
      {"no app", Json{{"acct", {{"pid", 1}}}}, Json::object(), pw_cli::kLegacyBrowser},
      {"other app", Json{{"acct", {{"runtimeApp", "Seller"}}}}, Json::object(), pw_cli::kLegacyBrowser},
      {"app not a string", Json{{"acct", {{"runtimeApp", 1}}}}, Json::object(), pw_cli::kLegacyBrowser},
      {"attestation refused", seller, command_registry::command_error(command_registry::CommandErrc::refused, "账号浏览器未启动"), "账号浏览器未启动"},
      {"no url", seller, Json{{"accountId", "acct"}}, pw_cli::kNoVerifiedInstance},
      {"url not text", seller, Json{{"accountId", "acct"}, {"cdpUrl", 5}}, pw_cli::kNoVerifiedInstance},
      {"no account", seller, Json{{"cdpUrl", kUrl}}, pw_cli::kOtherAccountsInstance},
      {"other account", seller, Json{{"accountId", "acct2"}, {"cdpUrl", kUrl}}, pw_cli::kOtherAccountsInstance},
      {"remote browser", seller,
       Json{{"accountId", "acct"}, {"cdpUrl", "ws://10.0.0.2:9222/devtools/browser/0f8fad5b-d9cb-469f-a165-70867728950e"}},
       pw_cli::kNotLocalInstance},
  };
  for (const auto& c : cases) {
    // The state file stays as written until the next write, so a row that sets none would see the
    // state of the row before it.
    if (c.state) write_state(*c.state);
    *reply = c.attestation;
    auto out = exec({"snapshot"});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message, c.error) << c.name;
    // The app's own refusal reaches the caller as the app said it.
    if (!c.attestation) {
      // This compares the whole error, so a changed kind is caught even when the text is the same.
      EXPECT_EQ(out.error(), c.attestation.error()) << c.name;
    }
  }
  // The recorder is not cleared inside the loop, so this one check covers every refusal above.
  EXPECT_TRUE(tool.calls().empty());
  // The app the state entry names is the one asked.
  write_state(Json{{"acct", {{"runtimeApp", "buyer"}}}});
  *reply = Json{{"accountId", "acct"}, {"cdpUrl", kUrl}};
  // The rows that reached the attestation have left their entries here; without this the
  // comparison below would see them too.
  asked->clear();
  ASSERT_TRUE(exec({"snapshot"}));
  // One entry only, although the session is new and the tool is started for an attach as well as
  // for the command: the attestation is asked once per command, not once per run.
  EXPECT_EQ(*asked, (std::vector<std::string>{"buyer acct"}));
}

// The session counts as run in before, so the command goes first. An attach follows only if the
// tool's words ask for it, and then the command is run one more time at most.
TEST_F(PwFixture, AttachesOnceWhenTheSessionIsBoundToNoBrowser) {
  const std::string attach_cdp = std::string("--cdp=") + kUrl;
  const Args first{kSessionOption, "snapshot"};
  const Args attach{kSessionOption, "attach", attach_cdp};
  struct Case {
    const char* name;
    // Replies are used in order, one for each run of that word, and the last one is repeated. In
    // "not open" the first run fails with exit code 1 and the run after the attach prints the
    // result 2.
    std::vector<FakeReply> snapshot;
    std::vector<FakeReply> attach;
    std::vector<Args> runs;
    std::string result;  // output, or "!" and the error text
  };
  // The exit code does not decide: a run that ends with 0 but prints "browser not attached" is
  // followed by an attach. When the attach fails, the error is the first run's trimmed text, ";
  // attach 失败: " and the attach's own failure, and there is no second run. When the second run
  // still says "not attached", its output is returned as it is and the cycle does not start again.
  const Case cases[] = {
      {"bound", {{"### Result\n1\n"}}, {}, {first}, "### Result\n1\n"},
      {"not open",
       {{"", "The browser 'w' is not open, please run open first", 1}, {"### Result\n2\n"}},
       {{"### Session created"}},
       {first, attach, first},
       "### Result\n2\n"},
      {"success that says not attached", {{"browser not attached\n"}, {"### Result\n3\n"}}, {{""}}, {first, attach, first},
       "### Result\n3\n"},
      {"page element not attached", {{"", "Error: Element is not attached to the DOM", 1}}, {}, {first},
       "!playwright-cli 退出码 1: Element is not attached to the DOM"},
      {"attach fails",
       {{" is not open \n", "", 0}},
       {{"", "connect ECONNREFUSED", 1}},
       {first, attach},
       "!is not open; attach 失败: playwright-cli 退出码 1: connect ECONNREFUSED"},
      {"retry still unbound", {{"not attached"}}, {{""}}, {first, attach, first}, "not attached"},
  };
  // Without the directory the session would be new, and each expected list would begin with an
  // attach.
  run_in_before();
  for (const auto& c : cases) {
    tool.clear();
    tool.on("snapshot", c.snapshot);
    // An attach that a row does not expect still gets an answer, and is then caught by the
    // comparison of the runs.
    tool.on("attach", c.attach.empty() ? std::vector<FakeReply>{{"unexpected"}} : c.attach);
    auto out = exec({"snapshot"});
    EXPECT_EQ(out ? *out : "!" + out.error().message, c.result) << c.name;
    EXPECT_EQ(tool.argument_lists(), c.runs) << c.name;
    // The attach waits for the browser as long as the runner waits for the tool (45 s by
    // default), not the tool's own 30 s: on a busy machine the browser answers later.
    for (const auto& call : tool.calls()) {
      // The limit is passed on in milliseconds and recorded as text: 45 s becomes "45000". Runs
      // other than the attach must not carry it, hence the null.
      const bool attaching = call["args"].get<Args>() == attach;
      EXPECT_EQ(call["cdp_timeout"], attaching ? Json("45000") : Json(nullptr)) << c.name << ": " << call.dump();
    }
  }
}

// Only the tool's own words ask for an attach: a run the tool never finished fails as it
// is, even when the message around it (here the arguments it names) holds the words.
TEST_F(PwFixture, OnlyWhatTheToolPrintedAsksForAnAttach) {
  // A new session attaches before the command, which would hide whether the timed-out run itself
  // had asked for an attach.
  run_in_before();
  // The fourth value keeps the tool busy for 30 s, well beyond the limit of 0 set below, so the
  // run is ended before the tool finishes.
  tool.on("type", {{"", "", 0, 30}});
  tool.on("attach", {{"unexpected"}});
  ScopedEnv limit("VORLIX_PW_TIMEOUT_SECS", "0");
  auto out = exec({"type", "is not open"});
  ASSERT_FALSE(out);
  // The run's own failure, with no attach after it (an attach would add "; attach 失败: ...").
  EXPECT_EQ(out.error(), (command_registry::CommandError{command_registry::CommandErrc::timeout, timed_out("type is not open")}));

  // The same words printed by the tool as it fails do ask for one.
  tool.clear();
  tool.on("type", {{"", "The browser 'w' is not open, please run open first", 1}});
  tool.on("attach", {{"", "connect ECONNREFUSED", 1}});
  // The limit of 0 from above is still in force in this scope. Unless it is lifted, this run would
  // time out before the tool's words could be read.
  ScopedEnv no_limit("VORLIX_PW_TIMEOUT_SECS", nullptr);
  auto refused = exec({"type", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, command_registry::CommandErrc::tool) << refused.error();
  // Two runs and not three: after a failed attach the command is not tried again.
  EXPECT_EQ(tool.argument_lists().size(), 2u) << "the run, then the attach";
}

// A browser the tool has never been run against: the command attaches first, unless the
// tool may hold the session elsewhere. When that attach fails the command runs once
// after all, for the text its failure carries.
TEST_F(PwFixture, AttachesBeforeTheFirstRunInASessionNeverRunIn) {
  const std::string attach_cdp = std::string("--cdp=") + kUrl;
  const Args first{kSessionOption, "snapshot"};
  const Args attach{kSessionOption, "attach", attach_cdp};
  // The tool's sockets are looked for in folders of this shape below the temporary root, in files
  // whose names end in "-", the session and ".sock".
  const fs::path sockets = temp.path() / "pw-77aa" / "cli";
  // `never` leaves no trace of the session, `socket` leaves a socket file that names it, and
  // `elsewhere` sets a variable that moves the tool's sessions, so that a missing socket no longer
  // proves anything.
  enum class Seen { never, socket, elsewhere };
  struct Case {
    const char* name;
    Seen seen;
    std::vector<FakeReply> snapshot;
    std::vector<FakeReply> attach;
    std::vector<Args> runs;
    std::string result;  // output, or "!" and the error text
  };
  // In "attach fails" the command's words ask for an attach, yet none follows the one already
  // tried; its failure is appended to the command's. In the row after that the command succeeds,
  // and the attach's failure is dropped. With a socket or sessions kept elsewhere, the command
  // runs at once and alone.
  const Case cases[] = {
      {"attached, then run", Seen::never, {{"### Result\n1\n"}}, {{"### Session created"}}, {attach, first},
       "### Result\n1\n"},
      {"attach fails", Seen::never, {{"", "The browser 'w' is not open, please run open first", 1}},
       {{"", "connect ECONNREFUSED", 1}}, {attach, first},
       "!playwright-cli 退出码 1: The browser 'w' is not open, please run open first; attach 失败: "
       "playwright-cli 退出码 1: connect ECONNREFUSED"},
      {"attach fails, the run finds a session", Seen::never, {{"### Result\n2\n"}}, {{"", "busy", 1}}, {attach, first},
       "### Result\n2\n"},
      {"a socket names the session", Seen::socket, {{"### Result\n3\n"}}, {}, {first}, "### Result\n3\n"},
      {"sessions kept elsewhere", Seen::elsewhere, {{"### Result\n4\n"}}, {}, {first}, "### Result\n4\n"},
  };
  for (const auto& c : cases) {
    tool.clear();
    std::error_code ignored;
    // A case leaves the session's directory behind, and one case a socket. Either would make the
    // session look used and turn off the attach-first path for the next case.
    fs::remove_all(pw_cli::session_dir(runner, kSession), ignored);
    fs::remove_all(sockets.parent_path(), ignored);
    if (c.seen == Seen::socket) {
      fs::create_directories(sockets);
      std::ofstream(sockets / (std::string("1f2e-") + kSession + ".sock"));
    }
    // The guard lasts for one turn of the loop, so the variable is gone again before the next
    // case.
    ScopedEnv elsewhere("PWTEST_DAEMON_SESSION_DIR", c.seen == Seen::elsewhere ? temp.path().c_str() : nullptr);
    tool.on("snapshot", c.snapshot);
    tool.on("attach", c.attach.empty() ? std::vector<FakeReply>{{"unexpected"}} : c.attach);
    auto out = exec({"snapshot"});
    EXPECT_EQ(out ? *out : "!" + out.error().message, c.result) << c.name;
    EXPECT_EQ(tool.argument_lists(), c.runs) << c.name;
  }
}

// Calls run_pw directly, below the attestation and the attach logic, so each row shows how one
// process's end is turned into an output or an error.
TEST_F(PwFixture, ReportsEveryWayARunEnds) {
  const std::string script = tool.program().string();
  const std::string killer = (tool.dir() / "killer.sh").string();
  // The shell kills itself ($$ is its own process id), which gives an end by signal 9 instead of
  // an exit code.
  std::ofstream(killer) << "#!/bin/sh\nkill -KILL $$\n";
  fs::permissions(killer, fs::perms::owner_all);
  struct Case {
    const char* name;
    // Unset keeps the default limit. The flood row allows 3600 s so that the run is ended by the
    // 16 MiB limit and not by the clock.
    std::optional<std::string> timeout;
    std::string program;
    // Plays no part where the program is the killer script or a path that does not exist.
    FakeReply reply;
    std::string expected;  // "!" + error text, or the output
  };
  // On success the output keeps its spaces and newline, the error stream is dropped, and a byte
  // that is no valid UTF-8 (%FF) becomes U+FFFD, the bytes EF BF BD. On failure both streams are
  // trimmed and joined with nothing between them: " out \n" and " err \n" give "outerr". The
  // signal row prints nothing, so its text ends right after the colon.
  const Case cases[] = {
      {"success keeps the output as it is", std::nullopt, script, {"  out%FF\n", "warn", 0, 0, true}, "  out\xef\xbf\xbd\n"},
      {"exit code", std::nullopt, script, {" out \n", " err \n", 3}, "!playwright-cli 退出码 3: outerr"},
      // The tool's words without its colours, its heading and the bare "Error: " in front.
      {"the tool's words", std::nullopt, script,
       {"### Error\nError: Error: Ref e5 not found\nCall log:\n\x1b[2m  - waiting\x1b[22m\n\x1b]0;title\x07", "", 1},
       "!playwright-cli 退出码 1: Ref e5 not found\nCall log:\n  - waiting"},
      {"signal", std::nullopt, killer, {}, "!playwright-cli 被信号 9 终止: "},
      {"limit", "0", script, {"", "", 0, 30}, "!" + timed_out("snapshot")},
      {"a flood of output", "3600", script, {.flood = true}, "!playwright-cli 输出超过 16 MiB 上限,已终止:snapshot"},
      {"cannot start", std::nullopt, "/nonexistent/playwright-cli", {},
       "!playwright-cli spawn 失败: No such file or directory(确认已随运行时安装)"},
  };
  for (const auto& c : cases) {
    tool.clear();
    tool.on("snapshot", {c.reply});
    ScopedEnv limit("VORLIX_PW_TIMEOUT_SECS", c.timeout ? c.timeout->c_str() : nullptr);
    ScopedEnv program("VORLIX_PLAYWRIGHT_CLI", c.program.c_str());
    // build_cmd_args puts the session option in front, yet the expected time-out text is only
    // "snapshot": the option is left out of messages.
    auto out = testsupport::block_on(pw_cli::run_pw(runner, kSession, pw_cli::build_cmd_args({"snapshot"}, kSession)));
    EXPECT_EQ(out ? *out : "!" + out.error().message, c.expected) << c.name;
  }

  // A script runs under node, its path first; the time-out text names the command only.
  tool.clear();
  // The script need not exist. Its ending selects node, and node is set to the recording tool,
  // which then sees the script's path as its first argument.
  ScopedEnv mjs("VORLIX_PLAYWRIGHT_CLI", "/opt/tool/cli.mjs");
  ScopedEnv node_bin("VORLIX_PLAYWRIGHT_NODE", script.c_str());
  auto out = testsupport::block_on(pw_cli::run_pw(runner, kSession, pw_cli::build_cmd_args({"snapshot"}, kSession)));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(tool.argument_lists(), (std::vector<Args>{{"/opt/tool/cli.mjs", kSessionOption, "snapshot"}}));
  ScopedEnv zero("VORLIX_PW_TIMEOUT_SECS", "0");
  out = testsupport::block_on(pw_cli::run_pw(runner, kSession, pw_cli::build_cmd_args({"snapshot"}, kSession)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, timed_out("snapshot"));
}

// Follows one session from start to end: private directories are made by the first command,
// everything belonging to the session is removed at its end, and a link put in the directory's
// place is refused.
TEST_F(PwFixture, EachSessionRunsInItsOwnDirectoryAndEndsClean) {
  ASSERT_TRUE(exec({"snapshot"}));
  const fs::path dir = pw_cli::session_dir(runner, kSession);
  EXPECT_EQ(dir.parent_path().parent_path(), temp.path());
  auto calls = tool.calls();
  // No earlier run has made the directory, so this session is new and the attach comes first.
  ASSERT_EQ(calls.size(), 2u);  // the attach, then the command
  for (const auto& call : calls) {
    EXPECT_EQ(call["cwd"], dir.string());
    EXPECT_EQ(call["notifier"], "1");
    // The cache lies inside the session's directory, so it goes when that directory is removed.
    EXPECT_EQ(call["cache"], (dir / "cache").string());
  }
  // The parent is checked too, since a parent open to others would let them replace the session's
  // directory. lstat looks at the entry itself, so a link could not pass on the strength of its
  // target's mode.
  for (const auto& private_dir : {dir, dir.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << private_dir;
  }

  // What the tool leaves: its files, a link out of the directory, its sockets.
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  fs::create_directories(dir / ".playwright-cli");
  std::ofstream(dir / ".playwright-cli" / "page.yml") << "- a";
  // Removal has to delete this link without following it; otherwise keep.txt outside the directory
  // would be lost.
  fs::create_directory_symlink(outside, dir / "link");
  fs::create_directories(temp.path() / "pw-1234abcd" / "cli");
  std::ofstream(temp.path() / "pw-1234abcd" / "cli" / (std::string("0acef6-") + kSession + ".sock"));
  // Lies in the same folder with the same leading part and differs only in the session, so
  // cleaning up must match the session's name and not the folder.
  std::ofstream(temp.path() / "pw-1234abcd" / "cli" / "0acef6-wother.sock");
  // Drops the attach and the snapshot recorded so far, so that the list below holds only what
  // ending the session runs.
  tool.clear();
  testsupport::block_on(pw_cli::end_session(runner, kSession));
  EXPECT_EQ(tool.argument_lists(), (std::vector<Args>{{kSessionOption, "detach"}}));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_FALSE(fs::exists(temp.path() / "pw-1234abcd" / "cli" / (std::string("0acef6-") + kSession + ".sock")));
  EXPECT_TRUE(fs::exists(temp.path() / "pw-1234abcd" / "cli" / "0acef6-wother.sock"));

  // A session directory that is a link is neither used nor removed.
  fs::create_directory_symlink(outside, dir);
  auto refused = exec({"snapshot"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "playwright 会话目录不安全: " + dir.string());
  // False reports that the path is not a directory to be removed. end_session then meets the same
  // link and must leave both the link and its target in place.
  EXPECT_FALSE(pw_cli::remove_owned_tree(dir));
  testsupport::block_on(pw_cli::end_session(runner, kSession));
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// Each browser command as the tool runs it (session option left out) and the value it
// gives for the scripted output.
TEST_F(PwFixture, EachBrowserCommandRunsTheToolAsTranslated) {
  // The catch inside the page code turns a page that never becomes idle within 3000 ms into a
  // normal end, so waiting for quiet does not fail the command.
  const std::string idle_fn = pw_verbs::page_function("await page.waitForLoadState('networkidle', { timeout: 3000 }).catch(() => {})");
  const fs::path downloads = temp.path() / "downloads";
  // A page whose main frame the tool numbers f2, with a frame f3 inside it.
  const std::string numbered =
      "### Snapshot\n```yaml\n- generic [ref=f2e1]:\n  - textbox [ref=f2e8]\n  - button \"Buy\" [ref=f2e12]\n"
      "  - iframe [ref=f2e13]:\n    - textbox [ref=f3e3]\n    - button [ref=f3e14]\n```\n";
  // One row is one command sent through the registry: what the tool answers, how it must be
  // started and what the caller gets.
  struct Case {
    std::string name;
    Json args;
    // Keyed by the tool's first word. Words not listed get the tool's default answer, a success
    // without a result section.
    std::map<std::string, std::vector<FakeReply>> replies;
    // Positional values come after "--", so one that begins with a dash, such as the "-300" of an
    // upward scroll, is not read as an option.
    std::vector<Args> runs;
    // A command that passes on the tool's result falls back to a fixed value when there is none:
    // "ok" for a tab command, an empty string for an eval.
    Json value;
  };
  // Numbers that are not whole are not rounded but replaced by the default: a scroll of 2.5
  // becomes 500, or -500 upwards, and a height of 768.5 becomes 800. A file entry that is not a
  // string is skipped, and an unknown tab operation lists the tabs. In uploads a ref such as f1e5
  // becomes "aria-ref=f1e5", while CSS stays as it is. The rows with bare numbers depend on the
  // numbered snapshot before them: 12 means f2e12, and "08" is read as 8, so f2e8.
  const std::vector<Case> cases = {
      {"browser.snapshot", Json::object(), {{"snapshot", {{"### Snapshot\n```yaml\n- button [ref=e1]\n```"}}}},
       {{"snapshot"}}, Json{{"snapshot", "- button [ref=e1]"}}},
      {"browser.click", Json{{"selector", "e3"}, {"double", true}, {"right", true}}, {}, {{"dblclick", "--", "e3", "right"}},
       Json{{"ok", true}}},
      {"browser.click", Json{{"selector", "#b"}}, {}, {{"click", "--", "#b"}}, Json{{"ok", true}}},
      {"browser.fill", Json{{"selector", "#i"}, {"text", "hello"}}, {}, {{"fill", "--", "#i", "hello"}}, Json{{"ok", true}}},
      {"browser.navigate", Json{{"url", "http://x/"}}, {}, {{"goto", "--", "http://x/"}, {"run-code", "--", idle_fn}},
       Json{{"ok", true}, {"url", "http://x/"}}},
      {"browser.goto", Json{{"url", "http://x/"}, {"wait_selector", "#done"}, {"then", "document.title"}},
       {{"eval", {{"### Result\n\"Title\"\n"}}}},
       {{"goto", "--", "http://x/"},
        {"run-code", "--", pw_verbs::page_function("await page.waitForSelector(\"#done\", { timeout: 8000 }).catch(() => {})")},
        {"eval", "--", "document.title"}},
       Json{{"ok", true}, {"result", "Title"}, {"url", "http://x/"}}},
      {"browser.press", Json{{"key", "Enter"}}, {}, {{"press", "--", "Enter"}}, Json{{"ok", true}}},
      {"browser.hover", Json{{"selector", "e5"}}, {}, {{"hover", "--", "e5"}}, Json{{"ok", true}}},
      {"browser.scroll", Json{{"direction", "up"}, {"amount", 300}}, {}, {{"mousewheel", "--", "0", "-300"}}, Json{{"ok", true}}},
      {"browser.scroll", Json{{"amount", 2.5}}, {}, {{"mousewheel", "--", "0", "500"}}, Json{{"ok", true}}},
      {"browser.scroll", Json{{"direction", "up"}, {"amount", 2.5}}, {}, {{"mousewheel", "--", "0", "-500"}}, Json{{"ok", true}}},
      {"browser.screenshot", Json{{"output", "shot.png"}}, {{"screenshot", {{"### Result\n- [Screenshot](shot.png)\n"}}}},
       // A relative file is the caller's: the tool, which runs in its own directory, gets it whole.
       {{"screenshot", "--filename=" + (fs::current_path() / "shot.png").string()}},
       // The message names the file as the caller asked for it, whole.
       Json{{"message", "- [Screenshot](" + (fs::current_path() / "shot.png").string() + ")"}, {"ok", true}}},
      {"browser.eval", Json{{"expr", "1+1"}}, {{"eval", {{"### Result\n2\n"}}}}, {{"eval", "--", "1+1"}}, Json(2)},
      {"browser.eval", Json{{"expr", "x"}}, {{"eval", {{"### Ran Playwright code\n"}}}}, {{"eval", "--", "x"}}, Json("")},
      {"browser.cookies", Json{{"domain", "example.com"}},
       {{"cookie-list", {{"{\n  \"result\": \"k1=v1 (domain: example.com, path: /)\"\n}"}}}},
       {{"cookie-list", "--domain=example.com", "--json"}},
       Json{{"cookies", "k1=v1 (domain: example.com, path: /)"}}},
      {"browser.wait", Json{{"ms", 0}}, {}, {{"run-code", "--", pw_verbs::page_function("await page.waitForTimeout(0)")}},
       Json{{"ok", true}}},
      {"browser.wait", Json{{"text", "it's \"done\""}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.waitForFunction((t) => document.body.innerText.includes(t), "
                                             "\"it's \\\"done\\\"\")")}},
       Json{{"ok", true}}},
      {"browser.wait", Json::object(), {}, {{"run-code", "--", pw_verbs::page_function("await page.waitForLoadState()")}},
       Json{{"ok", true}}},
      {"browser.select", Json{{"selector", "#s"}, {"value", "b"}}, {}, {{"select", "--", "#s", "b"}}, Json{{"ok", true}}},
      {"browser.back", Json::object(), {}, {{"go-back"}}, Json{{"ok", true}}},
      {"browser.forward", Json::object(), {}, {{"go-forward"}}, Json{{"ok", true}}},
      {"browser.reload", Json::object(), {}, {{"reload"}}, Json{{"ok", true}}},
      {"browser.get_text", Json{{"selector", "#h"}}, {{"eval", {{"### Result\n\"Hello\"\n"}}}},
       {{"eval", "--", "el => el.textContent", "#h"}}, Json{{"result", "Hello"}}},
      {"browser.get_attr", Json{{"selector", "#a"}, {"attribute", "data-x'y\\\")"}}, {{"eval", {{"### Result\n\"q\"\n"}}}},
       {{"eval", "--", "el => el.getAttribute(\"data-x'y\\\\\\\")\")", "#a"}}, Json{{"result", "q"}}},
      {"browser.set_viewport", Json{{"width", 1024}, {"height", 768.5}}, {}, {{"resize", "--", "1024", "800"}},
       Json{{"ok", true}}},
      {"browser.dialog", Json{{"accept", false}}, {}, {{"dialog-dismiss"}}, Json{{"ok", true}}},
      {"browser.dialog", Json::object(), {}, {{"dialog-accept"}}, Json{{"ok", true}}},
      {"browser.drag", Json{{"from", "e3"}, {"to", "e8"}}, {}, {{"drag", "--", "e3", "e8"}}, Json{{"ok", true}}},
      {"browser.upload", Json{{"selector", "f1e5"}, {"files", Json::array({"/t/a.png", 3, "/t/b.png"})}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.locator(\"aria-ref=f1e5\").setInputFiles([\"/t/a.png\",\"/t/b.png\"])")}},
       Json{{"ok", true}}},
      {"browser.upload", Json{{"selector", "#f"}, {"files", Json::array()}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.locator(\"#f\").setInputFiles([])")}}, Json{{"ok", true}}},
      {"browser.wait_for", Json{{"kind", "url"}, {"value", "done$"}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.waitForURL(new RegExp(\"done$\"))")}}, Json{{"ok", true}}},
      {"browser.wait_for", Json{{"kind", "hidden"}, {"value", "#spinner"}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.waitForSelector(\"#spinner\", { state: 'hidden' })")}},
       Json{{"ok", true}}},
      {"browser.wait_for", Json{{"kind", "selector"}, {"value", "#done"}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.waitForSelector(\"#done\")")}}, Json{{"ok", true}}},
      {"browser.tab", Json{{"op", "new"}, {"target", "http://x/"}}, {{"tab-new", {{"### Result\n- 1: (current)\n"}}}},
       {{"tab-new", "--", "http://x/"}, {"run-code", "--", idle_fn}}, Json{{"result", "- 1: (current)"}}},
      {"browser.tab", Json{{"op", "switch"}}, {}, {{"tab-select", "--", ""}}, Json{{"result", "ok"}}},
      {"browser.tab", Json{{"op", "close"}, {"target", "1"}}, {}, {{"tab-close", "--", "1"}}, Json{{"result", "ok"}}},
      {"browser.tab", Json{{"op", "list"}}, {}, {{"tab-list"}}, Json{{"result", "ok"}}},
      {"browser.tab", Json{{"op", "other"}}, {}, {{"tab-list"}}, Json{{"result", "ok"}}},
      {"browser.frame", Json::object(), {{"run-code", {{"### Result\n\"[]\"\n"}}}},
       {{"run-code", "--", "async page => JSON.stringify(page.frames().map(f => ({ url: f.url(), name: f.name() })))"}},
       Json{{"frames", "[]"}}},
      {"browser.download", Json{{"dir", downloads.string()}}, {},
       {{"run-code", "--", pw_verbs::page_function(pw_verbs::download_statement(downloads.string()))}},
       Json{{"dir", downloads.string()}, {"note", fmt::format(pw_verbs::kDownloadNote, downloads.string())}, {"ok", true}}},
      // A bare number is the ref of that number in the snapshot last read, whatever its
      // frame: no snapshot is taken for it.
      {"browser.snapshot", Json::object(), {{"snapshot", {{numbered}}}}, {{"snapshot"}},
       Json{{"snapshot", pw_cli::parse_pw_snapshot(numbered)}}},
      {"browser.click", Json{{"selector", "12"}}, {}, {{"click", "--", "f2e12"}}, Json{{"ok", true}}},
      {"browser.drag", Json{{"from", "3"}, {"to", "08"}}, {}, {{"drag", "--", "f3e3", "f2e8"}}, Json{{"ok", true}}},
      {"browser.upload", Json{{"selector", "14"}, {"files", Json::array({"/t/a.png"})}}, {},
       {{"run-code", "--", pw_verbs::page_function("await page.locator(\"aria-ref=f3e14\").setInputFiles([\"/t/a.png\"])")}},
       Json{{"ok", true}}},
      {"browser.key_combo", Json{{"combo", "Control+a"}}, {}, {{"press", "--", "Control+a"}}, Json{{"ok", true}}},
  };
  const auto registry = Registry::builtin();
  auto engines = testing::test_engines();
  // Made once for the whole table. The refs of the numbered snapshot have to last into the rows
  // after it, so the verbs must not be rebuilt for each row.
  engines.browser = pw_verbs::browser_verbs(runner);
  // Spares every row the attach that a new session would start with.
  run_in_before();
  std::set<std::string> covered;
  for (const auto& c : cases) {
    tool.clear();
    // Empties the scripted replies, so that a word answered in an earlier row, such as eval, does
    // not keep that answer in this one.
    std::ofstream(tool.dir() / "replies.json") << "{}";
    for (const auto& [word, replies] : c.replies) tool.on(word, replies);
    CommandCtx ctx{"acct", "", "", ""};
    auto out = testing::run(registry, c.name, c.args, ctx, engines);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    // Compared as written text, so a whole number and an equal floating-point number count as
    // different.
    EXPECT_EQ(out->dump(), c.value.dump()) << c.name;
    std::vector<Args> runs;
    for (auto run : tool.argument_lists()) {
      EXPECT_EQ(run.front(), kSessionOption) << c.name;
      // The option has just been checked, and the table lists the runs without it.
      run.erase(run.begin());
      runs.push_back(run);
    }
    EXPECT_EQ(runs, c.runs) << c.name << " " << c.args.dump();
    covered.insert(c.name);
  }
  // Counts names and not rows, since several commands have more than one row. A command added to
  // the table raises this number.
  EXPECT_EQ(covered.size(), 27u);
}

// A bare number stands for the ref of the snapshot last read: before any snapshot, or
// when that snapshot holds no such number or holds it in several frames, it is refused and
// the command's own run is never made. A newer snapshot replaces the older one's refs.
TEST_F(PwFixture, ANumberIsReadInTheSnapshotLastRead) {
  const auto registry = Registry::builtin();
  auto engines = testing::test_engines();
  engines.browser = pw_verbs::browser_verbs(runner);
  run_in_before();
  const CommandCtx ctx{"acct", "", "", ""};
  // Drops the session option from each run. This relies on no list being empty, which holds
  // because the option is always there.
  auto runs = [this] {
    std::vector<Args> out;
    for (auto run : tool.argument_lists()) out.push_back(Args(run.begin() + 1, run.end()));
    return out;
  };
  auto hover = testing::run(registry, "browser.hover", Json{{"selector", "5"}}, ctx, engines);
  ASSERT_FALSE(hover);
  EXPECT_EQ(hover.error().message, fmt::format(pw_verbs::kNoSnapshotRead, "5"));
  // The refusal comes before any process: neither the command nor a snapshot to look the number up
  // is run.
  EXPECT_TRUE(runs().empty());

  // The number 5 occurs in the main frame and in f1, 6 and 9 occur only in f2, and 7 and 0 occur
  // nowhere. The cases below use these three situations.
  const std::string frames =
      "### Snapshot\n```yaml\n- generic [ref=e1]:\n  - button [ref=e5]\n  - iframe [ref=e2]:\n    - button [ref=f1e5]\n"
      "  - iframe [ref=e3]:\n    - button [ref=f2e6]\n    - button [ref=f2e9]\n```\n";
  tool.on("snapshot", {{frames}});
  ASSERT_TRUE(testing::run(registry, "browser.snapshot", Json::object(), ctx, engines));
  // The refusal of an ambiguous number names the candidates in the snapshot's order, "e5, f1e5",
  // so the caller can pick one by its full ref.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"selector", "7"}}, fmt::format(pw_verbs::kNoSuchElementNumber, "7")},
      {Json{{"selector", "0"}}, fmt::format(pw_verbs::kNoSuchElementNumber, "0")},
      {Json{{"selector", "5"}}, fmt::format(pw_verbs::kAmbiguousElementNumber, "5", "e5, f1e5")},
  };
  for (const auto& [args, refusal] : cases) {
    // The recorded snapshot run has to go, or the check that nothing ran would fail.
    tool.clear();
    auto out = testing::run(registry, "browser.hover", args, ctx, engines);
    ASSERT_FALSE(out) << args.dump();
    EXPECT_EQ(out.error().message, refusal);
    EXPECT_TRUE(runs().empty()) << args.dump();
  }
  // A number one frame holds is that frame's ref, main frame or not.
  tool.clear();
  ASSERT_TRUE(testing::run(registry, "browser.hover", Json{{"selector", "9"}}, ctx, engines));
  EXPECT_EQ(runs(), (std::vector<Args>{{"hover", "--", "f2e9"}}));

  // The next snapshot's refs replace these: 9 is gone from it.
  tool.clear();
  // Holds only the number 1, so if its refs were added to the old ones instead of replacing them,
  // 9 would still lead to f2e9.
  tool.on("snapshot", {{"### Snapshot\n```yaml\n- button [ref=f3e1]\n```\n"}});
  ASSERT_TRUE(testing::run(registry, "browser.snapshot", Json::object(), ctx, engines));
  auto gone = testing::run(registry, "browser.hover", Json{{"selector", "9"}}, ctx, engines);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, fmt::format(pw_verbs::kNoSuchElementNumber, "9"));

  // Refs, CSS and text that merely holds digits go to the tool as they are.
  EXPECT_EQ(pw_verbs::snapshot_refs("- a [ref=e1] [ref=x] [ref=f1e2] [ref=e3"), (std::vector<std::string>{"e1", "f1e2"}));
  // Only a target made of digits alone is looked up: "12px" starts with digits and "e12" ends in
  // them, and both pass unchanged, as does the empty string.
  for (const std::string target : {"e12", "f1e5", "#a1", "12px", ""}) {
    tool.clear();
    auto out = testing::run(registry, "browser.hover", Json{{"selector", target}}, ctx, engines);
    ASSERT_TRUE(out) << target << ": " << out.error();
    EXPECT_EQ(runs(), (std::vector<Args>{{"hover", "--", target}})) << target;
  }
}

// A screenshot file that cannot be written is refused before the tool runs, and nothing
// is left where it was tried.
TEST_F(PwFixture, AScreenshotFileThatCannotBeWrittenIsRefused) {
  const auto registry = Registry::builtin();
  auto engines = testing::test_engines();
  engines.browser = pw_verbs::browser_verbs(runner);
  const fs::path file = temp.path() / "a-file";
  std::ofstream(file) << "x";
  const fs::path locked = temp.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Four ways to fail: a folder that cannot be made under /proc, given with and without a file
  // name, a path below a regular file, and a path that is itself a folder.
  std::vector<std::string> targets = {"/proc/nope/", "/proc/nope/x.png", (file / "x.png").string(), temp.path().string()};
  // Root writes into a folder whatever its mode says.
  if (::geteuid() != 0) targets.push_back((locked / "x.png").string());
  for (const auto& target : targets) {
    tool.clear();
    auto out = testing::run(registry, "browser.screenshot", Json{{"output", target}}, CommandCtx{"acct", "", "", ""}, engines);
    ASSERT_FALSE(out) << target;
    EXPECT_EQ(out.error().kind, CommandErrc::refused) << out.error();
    // Only the beginning is compared, because the part after the bracket gives the cause, which
    // differs from target to target.
    EXPECT_TRUE(out.error().message.starts_with(fmt::format("截图文件无法写入: {}(", target))) << out.error();
    EXPECT_TRUE(tool.argument_lists().empty()) << target;
  }
  // Gives the owner full access again before the folder is listed and the temporary tree is
  // cleared away.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(locked));
  // A folder that is missing is made, as the tool would; the trial file is gone.
  tool.on("screenshot", {{"### Result\n- [Screenshot of viewport](../x/y/shot.png)\n"}});
  const fs::path fresh = temp.path() / "x" / "y" / "shot.png";
  auto out = testing::run(registry, "browser.screenshot", Json{{"output", fresh.string()}}, CommandCtx{"acct", "", "", ""}, engines);
  ASSERT_TRUE(out) << out.error();
  // The tool names the file relative to its own directory; the message must carry the caller's
  // full path instead.
  EXPECT_EQ((*out)["message"], "- [Screenshot of viewport](" + fresh.string() + ")");
  // The scripted tool writes no image, so a file found here could only be a leftover of the write
  // trial.
  EXPECT_FALSE(fs::exists(fresh));
}

// A download folder that cannot be had is refused before the tool runs.
TEST_F(PwFixture, ADownloadFolderThatCannotBeHadIsRefused) {
  const auto registry = Registry::builtin();
  auto engines = testing::test_engines();
  engines.browser = pw_verbs::browser_verbs(runner);
  const fs::path file = temp.path() / "a-file";
  std::ofstream(file) << "x";
  // The path of a regular file, a path below one, and no path at all: none of them can be made
  // into a folder, and each is refused with the same opening words.
  for (const std::string& dir : {file.string(), (file / "below").string(), std::string()}) {
    tool.clear();
    auto out = testing::run(registry, "browser.download", Json{{"dir", dir}}, CommandCtx{"acct", "", "", ""}, engines);
    ASSERT_FALSE(out) << dir;
    EXPECT_TRUE(out.error().message.starts_with("下载目录不可用: ")) << out.error().message;
    EXPECT_TRUE(tool.argument_lists().empty()) << dir;
  }
}

// The folder a person set is asked for again in the tool's session on that browser, and
// only there: a session the tool never held, or no longer holds, set none; a run that
// fails says why.
TEST_F(PwFixture, PutsTheDownloadFolderBackOnlyWhereOneWasSet) {
  // The one run that may be made here. Comparing it whole also shows that no attach comes before
  // or after it.
  const Args again{kSessionOption, "run-code", "--", pw_verbs::page_function(pw_verbs::downloads_again_statement())};
  struct Case {
    const char* name;
    // Decides whether the session's directory exists, which is how a session the tool has been run
    // in is told from a new one.
    bool run_before;
    std::vector<FakeReply> reply;
    std::vector<Args> runs;
    std::string result;  // the folder, "-" for none, or "!" and the error text
  };
  // A JSON string is the folder and null means none was set. A session never run in is answered
  // without starting the tool. "is not open" also means none here and leads to no attach, unlike
  // in an ordinary command, while a different failure is passed on with its text.
  const Case cases[] = {
      {"a folder was set", true, {{"### Result\n\"/home/p/Downloads/mine\"\n### Ran Playwright code\n"}}, {again},
       "/home/p/Downloads/mine"},
      {"none was set", true, {{"### Result\nnull\n"}}, {again}, "-"},
      {"the session was never run in", false, {{"unexpected"}}, {}, "-"},
      {"the tool no longer holds it", true, {{"", "The browser 'w' is not open, please run open first", 1}}, {again}, "-"},
      {"the browser refused", true, {{"", "### Error\nError: cdpSession.send: Target page, context or browser has been closed", 1}},
       {again}, "!playwright-cli 退出码 1: cdpSession.send: Target page, context or browser has been closed"},
  };
  for (const auto& c : cases) {
    tool.clear();
    std::error_code ignored;
    // An earlier case may have left the directory, which would make the "never run in" case look
    // used.
    fs::remove_all(pw_cli::session_dir(runner, kSession), ignored);
    if (c.run_before) run_in_before();
    tool.on("run-code", c.reply);
    tool.on("attach", {{"unexpected"}});
    auto out = testsupport::block_on(pw_verbs::downloads_again(runner, kUrl));
    // Keeps three outcomes apart in one string: a folder, "-" for a success without a folder, and
    // "!" with the text of a failure.
    EXPECT_EQ(out ? out->value_or("-") : "!" + out.error().message, c.result) << c.name;
    EXPECT_EQ(tool.argument_lists(), c.runs) << c.name;
  }
  // No attestation is asked: the URL is the one the guard was opened on.
  EXPECT_TRUE(asked->empty());
  // Both the address and the id "x" are unacceptable; the error names the address, so that is
  // checked first.
  auto bad = testsupport::block_on(pw_verbs::downloads_again(runner, "ws://10.0.0.2:9222/devtools/browser/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, pw_cli::kNotLocalInstance);
}

// The session is new here, so the first command also attaches, which the tool answers with its
// default success. Only outcomes are checked, so that extra run does not matter.
TEST_F(PwFixture, AFailingRunFailsTheCommandButSettlingNever) {
  const auto registry = Registry::builtin();
  auto engines = testing::test_engines();
  engines.browser = pw_verbs::browser_verbs(runner);
  CommandCtx ctx{"acct", "", "", ""};
  // The settling wait fails; the navigation still succeeds.
  tool.on("run-code", {{"", "TimeoutError", 1}});
  auto navigated = testing::run(registry, "browser.navigate", Json{{"url", "http://x/"}}, ctx, engines);
  ASSERT_TRUE(navigated) << navigated.error();
  // The "then" evaluation fails the whole command after the navigation.
  tool.on("eval", {{"", "ReferenceError: nope is not defined", 1}});
  // The recorder is not cleared, so run-code still fails as scripted above; the error that comes
  // back must be the evaluation's.
  auto evaluated = testing::run(registry, "browser.goto", Json{{"url", "http://x/"}, {"then", "nope"}}, ctx, engines);
  ASSERT_FALSE(evaluated);
  EXPECT_EQ(evaluated.error().message, "playwright-cli 退出码 1: ReferenceError: nope is not defined");
  // The first run's failure is the command's.
  tool.on("click", {{"### Error\nTimeoutError: locator.click", "", 1}});
  auto clicked = testing::run(registry, "browser.click", Json{{"selector", "#gone"}}, ctx, engines);
  ASSERT_FALSE(clicked);
  // The heading is removed but "TimeoutError: " stays: only a bare "Error: " in front is taken
  // off.
  EXPECT_EQ(clicked.error().message, "playwright-cli 退出码 1: TimeoutError: locator.click");
}

}  // namespace
}  // namespace vorlix::playwright_runner
