// Every example `vorlix spec` prints, run as printed by the built
// program against the real Playwright tool attached to a real headless chromium: the
// marketplace's host is mapped to a local HTTPS fixture shop, the running app is its real
// control server with a stand-in handler that vouches for the browser.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlix/control_server/server.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/devtools_call.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "test_paths.h"

namespace vorlix::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testsupport::Reply;

constexpr char kAccount[] = "acct-live";

// Element numbers as the tool's snapshot gives them on this page (the body is e1): the
// search box e3, the country list e4, the file input e5, the help link e7, the drop area
// e8 and the buy button e12, as the examples use them.
std::string shop_page(const std::string& download_name) {
  return fmt::format(R"html(<!doctype html><html><head><title>Store</title></head><body style="height:3000px">
<h1>Store</h1>
<input id="q" aria-label="Search">
<select id="country"><option value="CN">China</option><option value="US">United States</option></select>
<input id="file" type="file">
<p>Links</p>
<a id="help" href="/help">Help</a>
<div id="drop" role="region" aria-label="Drop here">drop</div>
<button>Nine</button><button>Ten</button><button>Eleven</button>
<button id="buy" onclick="window.bought = true">Buy</button>
<div id="done">done</div>
<a id="dl" href="/report.txt" download="{}">Report</a>
<iframe name="inner" src="/frame.html" height="60"></iframe>
<script>document.cookie = "session-token=1; path=/";</script>
</body></html>)html",
                     download_name);
}

class Stand : public control_server::ControlHandler {
 public:
  explicit Stand(std::string browser_ws) : browser_ws_(std::move(browser_ws)) {}
  boost::asio::awaitable<control_server::HandlerResult> handle(std::string, std::string target, Json args) override {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    if (target == "runtime_attest") co_return Json{{"accountId", args.value("account_id", "")}, {"cdpUrl", browser_ws_}};
    co_return Json{{"ok", true}, {"target", target}};
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  std::string browser_ws_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

// A printed command line split as a shell splits it (single quotes, as the examples use).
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

// A file the examples name outside the test's own directories: made when missing, and
// removed afterwards only when this test made it.
class Planted {
 public:
  Planted(fs::path path, const std::string& body) : path_(std::move(path)) {
    std::error_code ec;
    if (fs::exists(path_, ec)) return;
    std::ofstream(path_, std::ios::binary) << body;
    made_ = true;
  }
  ~Planted() {
    std::error_code ec;
    if (made_) fs::remove(path_, ec);
  }

 private:
  fs::path path_;
  bool made_ = false;
};

class Examples : public ::testing::Test {
 protected:
  Examples() {
    testsupport::FakeCloudOptions tls;
    tls.tls = true;
    shop.emplace(tls);
    auto html = [](std::string body) {
      Reply reply{200, std::move(body)};
      reply.headers = {{"content-type", "text/html; charset=utf-8"}};
      return reply;
    };
    shop->on("GET", "/", html(shop_page(download_name)));
    shop->on("GET", "/s", html("<!doctype html><title>Results</title><p>wireless earbuds</p>"));
    shop->on("GET", "/help", html("<!doctype html><title>Help</title>"));
    shop->on("GET", "/frame.html", html("<!doctype html><button>Inner</button>"));
    shop->on("GET", "/first", html("<!doctype html><title>First</title><h1>First</h1><a href=\"/second\">Second page</a>"));
    shop->on("GET", "/second", html("<!doctype html><title>Second</title><h1>Second</h1>"
                                    "<button onclick=\"window.deleted = true\">Delete listing</button>"));
    Reply report{200, "report body"};
    report.headers = {{"content-type", "application/octet-stream"}};
    shop->on("GET", "/report.txt", report);
    browser.emplace(std::vector<std::string>{
        fmt::format("--host-resolver-rules=MAP www.amazon.com 127.0.0.1:{}", shop->port()), "--ignore-certificate-errors"});

    cloud.on("GET", "/api/v1/shops", Reply::json(200, R"({"shops":[{"id":"acct-live"}]})"));
    handler = std::make_shared<Stand>(browser->ok() ? browser->browser_ws() : "");
    auth = control_server::new_auth_store();
    auth->set(control_server::UserAuth{"user-token", cloud.base(), std::nullopt});
    control_server::ServeOptions options;
    options.endpoint_dir = home.path() / ".vorlix" / "runtime";
    served = testsupport::block_on(control_server::serve(testsupport::run_time(), tasks, "seller", handler, auth, options))
                 .has_value();
    fs::create_directories(home.path() / ".vorlix");
    std::ofstream(home.path() / ".vorlix" / "state.json")
        << Json{{kAccount, {{"accountId", kAccount}, {"runtimeApp", "seller"}}}}.dump();
  }
  ~Examples() override {
    tasks->close();
    EXPECT_TRUE(tasks->wait_idle(std::chrono::seconds(30)));
    // The folder the download example names goes once the browser that writes into it has
    // ended, when this test made it (and it is empty).
    browser.reset();
    std::error_code ec;
    if (made_downloads) fs::remove("/tmp/downloads", ec);
  }

  process::Output vorlix(const std::vector<std::string>& args) const {
    auto command = process::command(VORLIX_CLI_PROGRAM);
    command.args(args).env("HOME", home.path().string()).env("VORLIX_PW_TIMEOUT_SECS", "120");
    auto out = command.output(64 << 20, std::chrono::minutes(10));
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : process::Output{};
  }

  // The value of `expr` in the browser's one page once it equals `expected`, or its last
  // value after a generous deadline (a real page acts a moment after the command).
  Json eventually(const std::string& expr, const Json& expected) const {
    Json last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto value = page_value(expr)) {
        last = *value;
        if (last == expected) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  std::optional<Json> page_value(const std::string& expr) const {
    auto targets = testsupport::block_on(testsupport::devtools_call(browser->browser_ws(), "Target.getTargets", Json::object()));
    if (!targets || !targets->contains("targetInfos")) return std::nullopt;
    std::optional<std::string> page;
    for (const auto& target : (*targets)["targetInfos"]) {
      if (target.value("type", "") == "page") page = target.value("targetId", "");
    }
    if (!page) return std::nullopt;
    auto reply = testsupport::block_on(testsupport::devtools_call(
        browser->page_ws(*page), "Runtime.evaluate", Json{{"expression", expr}, {"returnByValue", true}}));
    if (!reply || reply->contains("exceptionDetails") || !reply->contains("result")) return std::nullopt;
    const Json& result = (*reply)["result"];
    if (!result.contains("value")) return std::nullopt;
    return result["value"];
  }

  testsupport::TempHome home;
  const std::string download_name = fmt::format("vorlix-example-{}.txt", ::getpid());
  std::optional<testsupport::FakeCloud> shop;
  std::optional<testsupport::Chromium> browser;
  testsupport::FakeCloud cloud;
  std::shared_ptr<Stand> handler;
  std::shared_ptr<control_server::AuthStore> auth;
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  bool served = false;
  bool made_downloads = false;
};

// One printed example: what to set up first on the page (a DevTools expression), what its
// answer must hold, and what the page (or the machine) shows afterwards.
struct Row {
  std::string example;
  std::string before;  // page expression run first; empty: none
  std::function<bool(const Json&)> answer;
  std::string probe;  // page expression; empty: none
  Json expected;
};

TEST_F(Examples, EveryPrintedExampleRunsAsPrintedOnARealBrowser) {
  ASSERT_TRUE(browser->ok()) << browser->error();
  ASSERT_TRUE(served);
  // Files the examples name as they are printed.
  const Planted image("/tmp/a.png", "\x89PNG example");
  const fs::path downloads = "/tmp/downloads";
  std::error_code ec;
  made_downloads = !fs::exists(downloads, ec);

  auto is = [](Json expected) { return [expected](const Json& v) { return v == expected; }; };
  auto has = [](const char* key, std::string part) {
    return [key, part](const Json& v) {
      return v.contains(key) && v[key].dump().find(part) != std::string::npos;
    };
  };
  const Json ok{{"ok", true}};
  const std::vector<Row> rows = {
      {"vorlix seller browser navigate <acct> https://www.amazon.com", "",
       is(Json{{"ok", true}, {"url", "https://www.amazon.com"}}), "document.title", "Store"},
      {"vorlix seller browser snapshot <acct>", "", has("snapshot", "button \\\"Buy\\\""), "", nullptr},
      {"vorlix seller browser click <acct> 12", "", is(ok), "window.bought === true", true},
      {"vorlix seller browser fill <acct> 3 hello", "", is(ok), "document.querySelector('#q').value", "hello"},
      {"vorlix seller browser hover <acct> 5", "", is(ok), "", nullptr},
      {"vorlix seller browser select <acct> 4 US", "", is(ok), "document.querySelector('#country').value", "US"},
      {"vorlix seller browser get-text <acct> 7", "", is(Json{{"result", "Help"}}), "", nullptr},
      {"vorlix seller browser get-attr <acct> 7 href", "", is(Json{{"result", "/help"}}), "", nullptr},
      {"vorlix seller browser drag <acct> 3 8", "", is(ok), "", nullptr},
      {"vorlix seller browser upload <acct> 5 --files '[\"/tmp/a.png\"]'", "", is(ok),
       "document.querySelector('#file').files.length", 1},
      {"vorlix seller browser press <acct> Enter", "", is(ok), "", nullptr},
      {"vorlix seller browser key-combo <acct> Control+a", "", is(ok), "", nullptr},
      {"vorlix seller browser scroll <acct> --direction down", "", is(ok), "window.scrollY > 0", true},
      {"vorlix seller browser screenshot <acct>", "", has("base64", "iVBORw0KGgo"), "", nullptr},
      {"vorlix seller browser eval <acct> 'location.href'", "", is("https://www.amazon.com/"), "", nullptr},
      {"vorlix seller browser cookies <acct> --domain amazon.com", "", has("cookies", "session-token"), "", nullptr},
      {"vorlix seller browser wait <acct> --ms 1000", "", is(ok), "", nullptr},
      {"vorlix seller browser set-viewport <acct> 1280 800", "", is(ok), "window.innerWidth", 1280},
      {"vorlix seller browser dialog <acct> --accept true", "setTimeout(() => { window.answer = confirm('Sure?'); }, 0)",
       is(ok), "window.answer", true},
      {"vorlix seller browser wait-for <acct> selector '#done'", "", is(ok), "", nullptr},
      {"vorlix seller browser frame <acct>", "", has("frames", "frame.html"), "", nullptr},
      {"vorlix seller browser tab <acct> list", "", has("result", "Store"), "", nullptr},
      {"vorlix seller browser download <acct> /tmp/downloads", "", has("dir", "/tmp/downloads"), "", nullptr},
      {"vorlix seller browser goto <acct> 'https://www.amazon.com/s?k=wireless+earbuds' --then 'document.title'", "",
       has("result", "Results"), "location.pathname", "/s"},
      {"vorlix seller browser back <acct>", "", is(ok), "location.pathname", "/"},
      {"vorlix seller browser forward <acct>", "", is(ok), "location.pathname", "/s"},
      {"vorlix seller browser reload <acct>", "", is(ok), "document.title", "Results"},
      {"vorlix seller browser launch <acct>", "", has("target", "launch"), "", nullptr},
      {"vorlix seller browser close <acct>", "", has("target", "close"), "", nullptr},
      {"vorlix seller browser list", "", [](const Json& v) { return v.contains("running"); }, "", nullptr},
      {"vorlix seller browser status <acct>", "", has("accountId", kAccount), "", nullptr},
      {"vorlix seller api GET shops", "", has("shops", kAccount), "", nullptr},
  };

  // The rows are exactly the examples the specification document prints.
  const auto spec = vorlix({"spec"});
  ASSERT_EQ(spec.exit_code, 0) << spec.stderr_text;
  std::set<std::string> printed;
  const Json document = Json::parse(spec.stdout_text);
  for (const auto& command : document["commands"]) {
    for (const auto& example : command["examples"]) printed.insert(example.get<std::string>());
  }
  std::set<std::string> tabled;
  for (const auto& row : rows) tabled.insert(row.example);
  EXPECT_EQ(tabled, printed);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.example);
    if (!row.before.empty()) {
      ASSERT_TRUE(page_value(row.before + ", 0")) << row.before;
    }
    std::string line = row.example;
    for (auto at = line.find("<acct>"); at != std::string::npos; at = line.find("<acct>")) line.replace(at, 6, kAccount);
    auto words = shell_words(line);
    ASSERT_EQ(words.front(), "vorlix");
    words.erase(words.begin());
    const auto out = vorlix(words);
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_TRUE(out.stderr_text.empty()) << out.stderr_text;
    auto value = json::parse(out.stdout_text);
    ASSERT_TRUE(value) << out.stdout_text;
    EXPECT_TRUE(row.answer(*value)) << value->dump().substr(0, 500);
    if (!row.probe.empty()) {
      EXPECT_EQ(eventually(row.probe, row.expected), row.expected);
    }
  }

  // After the download example, what the browser downloads lands in its folder.
  const fs::path landed = downloads / download_name;
  fs::remove(landed, ec);
  ASSERT_TRUE(vorlix({"seller", "browser", "back", kAccount}).exit_code == 0);
  ASSERT_TRUE(page_value("document.getElementById('dl').click(), 0"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(landed, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(fs::exists(landed, ec)) << landed;
  // The file is written in place once whole; wait for its bytes.
  std::string body;
  for (int i = 0; i < 600 && body != "report body"; ++i) {
    std::ifstream in(landed, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
    if (body != "report body") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body, "report body");
  fs::remove(landed, ec);

  // The app was asked for what only it does, and vouched for the browser.
  const auto targets = handler->targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "launch"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "close"), 1);
  EXPECT_GT(std::count(targets.begin(), targets.end(), "runtime_attest"), 20);
}

// The refs a snapshot's YAML lists ("[ref=e12]", "[ref=f1e3]"), in order.
std::vector<std::string> refs_of(const std::string& snapshot) {
  std::vector<std::string> refs;
  for (auto at = snapshot.find("[ref="); at != std::string::npos; at = snapshot.find("[ref=", at + 1)) {
    refs.push_back(snapshot.substr(at + 5, snapshot.find(']', at) - at - 5));
  }
  return refs;
}

// The element number of a ref: the digits after its last "e".
std::string number_of(const std::string& ref) { return ref.substr(ref.rfind('e') + 1); }

// A bare number is the ref of that number in the snapshot the person last read: after a
// navigation the tool refuses it as it refuses that full ref, and a number the page and
// one of its frames both hold is refused with both refs.
TEST_F(Examples, ANumberIsTheRefOfTheSnapshotLastRead) {
  ASSERT_TRUE(browser->ok()) << browser->error();
  ASSERT_TRUE(served);
  ASSERT_EQ(vorlix({"seller", "browser", "navigate", kAccount, "https://www.amazon.com/first"}).exit_code, 0);
  const auto read = vorlix({"seller", "browser", "snapshot", kAccount});
  ASSERT_EQ(read.exit_code, 0) << read.stderr_text;
  const std::string snapshot = Json::parse(read.stdout_text)["snapshot"].get<std::string>();
  const auto line = snapshot.find("Second page");
  ASSERT_NE(line, std::string::npos) << snapshot;
  const std::string ref = refs_of(snapshot.substr(line)).front();

  // The page changes: the element of that number is now another one.
  ASSERT_EQ(vorlix({"seller", "browser", "navigate", kAccount, "https://www.amazon.com/second"}).exit_code, 0);
  const auto by_number = vorlix({"seller", "browser", "click", kAccount, number_of(ref)});
  const auto by_ref = vorlix({"seller", "browser", "click", kAccount, ref});
  EXPECT_EQ(by_number.exit_code, 1) << by_number.stdout_text;
  EXPECT_EQ(by_ref.exit_code, 1) << by_ref.stdout_text;
  EXPECT_NE(by_ref.stderr_text.find("not found in the current page snapshot"), std::string::npos) << by_ref.stderr_text;
  EXPECT_EQ(by_number.stderr_text, by_ref.stderr_text);
  EXPECT_EQ(page_value("window.deleted === true"), Json(false));

  // A page whose frame holds numbers the page holds too.
  ASSERT_EQ(vorlix({"seller", "browser", "navigate", kAccount, "https://www.amazon.com"}).exit_code, 0);
  const auto framed = vorlix({"seller", "browser", "snapshot", kAccount});
  ASSERT_EQ(framed.exit_code, 0) << framed.stderr_text;
  const auto refs = refs_of(Json::parse(framed.stdout_text)["snapshot"].get<std::string>());
  // The page's refs carry the first ref's frame prefix (none, or "f2" after navigations).
  const std::string page_prefix = refs.front().substr(0, refs.front().rfind('e'));
  std::string in_frame, in_page;
  for (const auto& candidate : refs) {
    if (candidate.starts_with(page_prefix + "e")) continue;
    const auto same = std::find(refs.begin(), refs.end(), page_prefix + "e" + number_of(candidate));
    if (same != refs.end()) {
      in_frame = candidate;
      in_page = *same;
      break;
    }
  }
  ASSERT_FALSE(in_frame.empty()) << framed.stdout_text;
  const auto both = vorlix({"seller", "browser", "click", kAccount, number_of(in_frame)});
  EXPECT_EQ(both.exit_code, 1) << both.stdout_text;
  EXPECT_NE(both.stderr_text.find(in_page + ", " + in_frame), std::string::npos) << both.stderr_text;
  EXPECT_NE(both.stderr_text.find("对应多个 frame"), std::string::npos) << both.stderr_text;
  // The full refs still reach their elements.
  EXPECT_EQ(vorlix({"seller", "browser", "hover", kAccount, in_frame}).exit_code, 0);
}

// What the browser downloads into the folder `browser download` names never replaces a
// file there: a name already taken gets " (1)", " (2)", ... as the browser gives on its own.
TEST_F(Examples, ADownloadKeepsEveryFileOfTheSameName) {
  ASSERT_TRUE(browser->ok()) << browser->error();
  ASSERT_TRUE(served);
  const fs::path folder = home.path() / "downloads";
  fs::create_directories(folder);
  std::ofstream(folder / download_name) << "mine";
  ASSERT_EQ(vorlix({"seller", "browser", "navigate", kAccount, "https://www.amazon.com"}).exit_code, 0);
  const auto set = vorlix({"seller", "browser", "download", kAccount, folder.string()});
  ASSERT_EQ(set.exit_code, 0) << set.stderr_text;

  const std::string stem = fs::path(download_name).stem().string();
  auto body_of = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The file is in place once whole; wait for its bytes.
  auto landed = [&](const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (body_of(file) != "report body" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return body_of(file);
  };
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(page_value("document.getElementById('dl').click(), 0"));
    EXPECT_EQ(landed(folder / fmt::format("{} ({}).txt", stem, n)), "report body") << n;
  }
  EXPECT_EQ(body_of(folder / download_name), "mine");
  // Nothing else is left there once both are placed (no file under the browser's own id).
  std::set<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    names.clear();
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    if (names.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(names, (std::set<std::string>{download_name, stem + " (1).txt", stem + " (2).txt"}));
}

}  // namespace
}  // namespace vorlix::cli
