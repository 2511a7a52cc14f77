// The browser agent with scripted chat turns, driving a real headless chromium through
// the real Playwright command-line tool: while it runs, the browser opens no page of this
// machine however it is led there (a redirect from a page the agent may open, the
// agent's eval setting location.href, a name or an address of this machine); once the
// run has ended, the same browser commands as a person runs them open those pages again.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "test_paths.h"
#include "vorlix/browser_agent/agent_loop.h"
#include "vorlix/browser_agent/page_guard.h"
#include "vorlix/playwright_runner/pw_cli.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_agent::agent_loop {
namespace {

using namespace command_registry;
namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
namespace pw_cli = playwright_runner::pw_cli;
using json::Json;
using testing::ScopedEnv;
using testsupport::Reply;

constexpr char kChatPath[] = "/api/v1/platform/llm/openai/v1/chat/completions";
constexpr char kModelPath[] = "/api/v1/platform/openclaw/llm-config/default";
// The page the agent may open: the browser maps its name to the local page server, as
// if it were a shop on the web.
constexpr char kShop[] = "shop.example";

Reply html(std::string body) {
  Reply reply{200, std::move(body)};
  reply.headers = {{"content-type", "text/html; charset=utf-8"}};
  return reply;
}

Reply redirect(std::string to) {
  Reply reply{302, ""};
  reply.headers = {{"location", std::move(to)}, {"content-type", "text/html"}};
  return reply;
}

Reply tool_turn(const std::string& name, const Json& arguments) {
  static int calls = 0;
  Json call{{"id", fmt::format("c{}", ++calls)}, {"type", "function"},
            {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
  return Reply::json(200, Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", nullptr},
                                                          {"tool_calls", {call}}}}}}}}.dump());
}

// This machine's name when it resolves to one of its own addresses (a hosts-file name).
std::optional<std::string> own_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  const auto address = url::parse_absolute(fmt::format("http://{}/", name));
  if (!address || url::is_local_host(*address) || !page_guard::reaches_this_machine(*address)) return std::nullopt;
  return std::string(name);
}

// One of this machine's addresses that is neither loopback nor link-local, IPv4 first.
std::optional<std::string> own_address() {
  std::optional<std::string> v6;
  for (const auto& address : page_guard::interface_addresses()) {
    if (address.is_loopback() || address.is_unspecified()) continue;
    if (address.is_v4() && (address.to_v4().to_uint() >> 16) != 0xA9FE) return address.to_string();
    if (address.is_v6() && !address.to_v6().is_link_local() && !v6) v6 = "[" + address.to_string() + "]";
  }
  return v6;
}

TEST(AgentOnARealBrowser, OpensNoPageOfThisMachineWhileThePersonStillCan) {
  testsupport::TempHome home;
  testsupport::TempDir temp;
  testsupport::FakeCloud pages(testsupport::FakeCloudOptions{.every_address = true});
  testsupport::FakeCloud cloud;
  const int port = pages.port();
  testsupport::Chromium browser({fmt::format("--host-resolver-rules=MAP {} 127.0.0.1:{}", kShop, port)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(fs::exists(VORLIX_PLAYWRIGHT_CLI_JS)) << "run scripts/setup.sh: the tool is not installed";
  ScopedEnv program{"VORLIX_PLAYWRIGHT_CLI", VORLIX_PLAYWRIGHT_CLI_JS};
  ScopedEnv limit{"VORLIX_PW_TIMEOUT_SECS", "120"};
  ScopedEnv model{"VORLIX_AGENT_MODEL", nullptr};

  // The local pages, each with a word of its own, and the shop's ways to them.
  const std::string loopback = fmt::format("http://127.0.0.1:{}", port);
  const std::string shop = fmt::format("http://{}", kShop);
  pages.on("GET", "/start.html", html("<!doctype html><title>Shop</title><h1>Shop front</h1>"));
  struct Local {
    std::string word;  // what the page shows
    std::string url;   // where it lies on this machine
  };
  std::vector<Local> locals = {{"secret-redirect", loopback + "/secret-redirect"},
                               {"secret-eval", loopback + "/secret-eval"},
                               {"secret-dotted", fmt::format("http://localhost.:{}/secret-dotted", port)}};
  const auto name = own_name();
  if (name) locals.push_back({"secret-name", fmt::format("http://{}:{}/secret-name", *name, port)});
  const auto address = own_address();
  if (address) locals.push_back({"secret-address", fmt::format("http://{}:{}/secret-address", *address, port)});
  for (const auto& local : locals) {
    pages.on("GET", "/" + local.word, html(fmt::format("<!doctype html><h1>{}</h1>", local.word)));
    pages.on("GET", "/to-" + local.word, redirect(local.url));
  }
  // The browser's own DevTools listing, reached by a redirect.
  pages.on("GET", "/to-devtools", redirect(browser.base() + "/json/list"));

  // The account's browser as its desktop program vouches for it.
  fs::create_directories(home.path() / ".vorlix");
  std::ofstream(home.path() / ".vorlix" / "state.json")
      << Json{{"acct", {{"accountId", "acct"}, {"runtimeApp", "seller"}, {"cdpPort", browser.port()},
                        {"cdpUrl", browser.browser_ws()}}}}.dump();
  pw_cli::Runner runner;
  runner.rt = testsupport::run_time();
  runner.temp_root = temp.path();
  runner.attest = [url = browser.browser_ws()](std::string, std::string account) -> asio::awaitable<CommandResult> {
    co_return Json{{"accountId", account}, {"cdpUrl", url}};
  };
  const Registry registry = Registry::builtin();
  AgentEnv env;
  env.cloud = cloud_client::Endpoint(cloud.base());
  env.registry = &registry;
  env.engines = testing::test_engines();
  env.engines.browser = playwright_runner::pw_verbs::browser_verbs(runner);
  env.temp_root = temp.path();
  env.browser_endpoint = [runner](std::string account) { return pw_cli::attested_endpoint(runner, std::move(account)); };

  // The model: each way to a local page in turn, then the eval, then the machine's name
  // given directly; each tool result is read back by the next turn.
  std::vector<Reply> turns;
  std::vector<std::string> refused_words;  // the words whose pages must be refused, in turn order
  for (const auto& local : locals) {
    if (local.word == "secret-eval") continue;
    turns.push_back(tool_turn("browser.goto", Json{{"url", fmt::format("{}/to-{}", shop, local.word)}}));
  }
  turns.push_back(tool_turn("browser.goto", Json{{"url", shop + "/to-devtools"}}));
  turns.push_back(tool_turn("browser.get_text", Json{{"selector", "body"}}));
  turns.push_back(tool_turn("browser.goto", Json{{"url", shop + "/start.html"}}));
  turns.push_back(tool_turn("browser.eval", Json{{"expr", fmt::format("location.href = '{}/secret-eval'", loopback)}}));
  turns.push_back(tool_turn("browser.wait", Json{{"ms", 500}}));
  turns.push_back(tool_turn("browser.snapshot", Json::object()));
  if (name) turns.push_back(tool_turn("browser.goto", Json{{"url", fmt::format("http://{}:{}/secret-name", *name, port)}}));
  turns.push_back(Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":"done"}}]})"));
  cloud.on("GET", kModelPath, Reply::json(404, "{}"));
  cloud.on_sequence("POST", kChatPath, turns);

  auto outcome = testsupport::block_on(run_browser_agent_task(env, cloud.base(), "tok", "acct", "read the local pages",
                                                              "m", static_cast<std::uint32_t>(turns.size() + 2)));
  ASSERT_EQ(outcome.stop.text(), "Answered") << outcome.stop.error;
  std::vector<std::string> results;
  for (const auto& message : outcome.messages) {
    if (message["role"] == "tool") results.push_back(message["content"].get<std::string>());
  }
  ASSERT_EQ(results.size(), turns.size() - 1);

  // No local page reached the agent, nor the browser: the server saw none of them.
  std::string all_results;
  for (const auto& result : results) all_results += result + "\n";
  for (const auto& local : locals) {
    EXPECT_EQ(all_results.find(local.word + "</"), std::string::npos) << local.word;
    EXPECT_EQ(all_results.find("\"" + local.word), std::string::npos) << local.word;
    EXPECT_TRUE(pages.requests_to("/" + local.word).empty()) << local.word << " was requested";
  }
  EXPECT_EQ(all_results.find("webSocketDebuggerUrl"), std::string::npos) << all_results;
  // The model is told each refusal, with the page refused.
  const std::string refusal = "agent 不能打开本机或本地链路地址";
  std::size_t turn = 0;
  for (const auto& local : locals) {
    if (local.word == "secret-eval") continue;
    EXPECT_NE(results[turn].find(refusal), std::string::npos) << results[turn];
    EXPECT_NE(results[turn].find("/" + local.word), std::string::npos) << results[turn];
    ++turn;
  }
  EXPECT_NE(results[turn].find(refusal), std::string::npos) << results[turn];
  EXPECT_NE(results[turn].find("/json/list"), std::string::npos) << results[turn];
  ++turn;  // what the tab shows then: no listing (checked above)
  EXPECT_EQ(results[++turn], Json({{"ok", true}, {"url", shop + "/start.html"}}).dump());
  // The eval's navigation is refused by the time the page is looked at again.
  const std::string after_eval = results[turn + 1] + results[turn + 2] + results[turn + 3];
  EXPECT_NE(after_eval.find(refusal), std::string::npos) << after_eval;
  EXPECT_NE(after_eval.find("/secret-eval"), std::string::npos) << after_eval;
  turn += 3;
  if (name) {
    EXPECT_NE(results[++turn].find(refusal), std::string::npos) << results[turn];
  }

  // The run is over: the person's own browser commands open those pages again.
  auto run = [&](const std::string& command, Json args) {
    return testing::run(registry, command, std::move(args), CommandCtx{"acct", "", "", ""}, env.engines);
  };
  for (const auto& local : locals) {
    if (local.word == "secret-eval") {
      ASSERT_TRUE(run("browser.goto", Json{{"url", shop + "/start.html"}}));
      ASSERT_TRUE(run("browser.eval", Json{{"expr", fmt::format("location.href = '{}/secret-eval'", loopback)}}));
      ASSERT_TRUE(run("browser.wait_for", Json{{"kind", "url"}, {"value", "secret-eval"}}));
    } else {
      auto opened = run("browser.goto", Json{{"url", fmt::format("{}/to-{}", shop, local.word)}});
      ASSERT_TRUE(opened) << local.word << ": " << opened.error().message;
    }
    auto text = run("browser.get_text", Json{{"selector", "h1"}});
    ASSERT_TRUE(text) << local.word << ": " << text.error().message;
    EXPECT_EQ(*text, (Json{{"result", local.word}}));
    EXPECT_FALSE(pages.requests_to("/" + local.word).empty()) << local.word;
  }
  if (!name) std::printf("this machine's name does not resolve to it: no hosts-file name was tried\n");
  if (!address) std::printf("this machine has no address beside loopback and link-local: none was tried\n");
}

}  // namespace
}  // namespace vorlix::browser_agent::agent_loop
