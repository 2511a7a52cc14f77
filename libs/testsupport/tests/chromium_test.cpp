// The tests' one chromium: it is ready when the constructor returns, it is the binary
// VORLIX_BROWSER_PATH names, and nothing it started outlives it.

#include "vorlix/testsupport/chromium.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorlix/http/client.h"
#include "vorlix/json/json.h"

namespace vorlix::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets (or, with nullopt, removes) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Process {
  pid_t pid, parent, group;
};

std::vector<Process> all_processes() {
  std::vector<Process> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    Process process{pid, 0, 0};
    if (rest >> state >> process.parent >> process.group) out.push_back(process);
  }
  return out;
}

// Whether the process's environment holds exactly `entry`.
bool environment_has(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string variable;
  while (std::getline(in, variable, '\0')) {
    if (variable == entry) return true;
  }
  return false;
}

TEST(Chromium, IsReadyWhenConstructedAndLeavesNoProcessBehind) {
  const pid_t self = ::getpid();
  // Every process the browser starts inherits this, also those that leave its group.
  const std::string mark = "VORLIX_TEST_MARK=" + std::to_string(self);
  pid_t browser_pid = 0;
  std::size_t marked = 0;
  {
    Chromium browser({.env = {{"VORLIX_TEST_MARK", std::to_string(self)}}});
    ASSERT_TRUE(browser.ok()) << browser.error();
    browser_pid = browser.pid();
    // No waiting here: the DevTools server listed the first page before the constructor returned.
    http::Request request{.url = browser.base() + "/json/version", .timeout = 10s, .max_body = http::BodyCap{8 << 20}};
    auto version = http::send(request);
    ASSERT_TRUE(version) << version.error().message;
    auto body = json::parse(version->body);
    ASSERT_TRUE(body) << version->body;
    EXPECT_EQ((*body)["webSocketDebuggerUrl"], browser.browser_ws());
    request.url = browser.base() + "/json/list";
    auto listing = http::send(request);
    ASSERT_TRUE(listing) << listing.error().message;
    auto targets = json::parse(listing->body);
    ASSERT_TRUE(targets && targets->is_array()) << listing->body;
    ASSERT_FALSE(targets->empty()) << listing->body;
    EXPECT_EQ((*targets)[0]["type"], "page");
    EXPECT_EQ((*targets)[0]["url"], "about:blank");
    for (const auto& p : all_processes()) marked += environment_has(p.pid, mark) ? 1 : 0;
  }
  EXPECT_GT(marked, 1u) << "the browser and its helpers carry the mark";
  for (const auto& p : all_processes()) {
    EXPECT_NE(p.group, browser_pid) << "process " << p.pid << " of the browser's group is left";
    EXPECT_NE(p.parent, self) << "child " << p.pid << " is left";
    EXPECT_FALSE(environment_has(p.pid, mark)) << "process " << p.pid << " of the browser is left";
  }
}

// The browser's command line, one argument per entry.
std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

// A browser of the tests, started by Chromium or by the app's launcher through the
// headless wrapper, runs no page of the browser's own UI (each would be a renderer of its
// own in every window), and a --disable-features switch of the caller's keeps its
// features: the browser reads only the last such switch.
TEST(Chromium, RunsNoBrowserUiPagesAndKeepsTheCallersDisabledFeatures) {
  const TempDir bin;
  const fs::path wrapper = headless_wrapper(bin.path());
  struct Case {
    const char* name;
    bool through_wrapper;
    std::vector<std::string> own;  // the caller's switches
    const char* kept;              // a feature the caller disabled
  };
  const Case cases[] = {
      {"usual switches", false, {}, nullptr},
      {"usual switches, a feature of the caller's", false, {"--disable-features=Translate"}, "Translate"},
      {"launcher's switches through the wrapper", true, {}, nullptr},
      {"launcher's switches through the wrapper, a feature of its own", true, {"--disable-features=Translate,MediaRouter"}, "MediaRouter"},
      {"launcher's switches through the wrapper, an empty list", true, {"--disable-features="}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir profile;
    std::optional<ScopedEnv> path;
    ChromiumOptions options;
    if (c.through_wrapper) {
      path.emplace("VORLIX_BROWSER_PATH", wrapper.string());
      options.switches = {"--user-data-dir=" + profile.path().string(), "--remote-debugging-port=0"};
      options.switches->insert(options.switches->end(), c.own.begin(), c.own.end());
    } else {
      options.extra = c.own;
    }
    Chromium browser(options);
    ASSERT_TRUE(browser.ok()) << browser.error();
    // A second window too: each window preloads the browser's popups as it opens.
    http::Request request{.method = "PUT", .url = browser.base() + "/json/new?about:blank", .timeout = 30s,
                          .max_body = http::BodyCap{8 << 20}};
    auto opened = http::send(request);
    ASSERT_TRUE(opened && opened->ok()) << (opened ? opened->body : opened.error().message);
    request.method = "GET";
    request.url = browser.base() + "/json/list";
    auto listing = http::send(request);
    ASSERT_TRUE(listing && listing->ok()) << (listing ? listing->body : listing.error().message);
    auto targets = json::parse(listing->body);
    ASSERT_TRUE(targets && targets->is_array()) << listing->body;
    std::size_t pages = 0;
    for (const auto& target : *targets) {
      EXPECT_NE(target.value("type", ""), "browser_ui") << target.dump();
      pages += target.value("type", "") == "page" ? 1 : 0;
    }
    EXPECT_EQ(pages, 2u) << listing->body;

    std::string last;
    for (const auto& arg : command_line(browser.pid())) {
      if (arg.starts_with("--disable-features=")) last = arg;
    }
    EXPECT_NE(last.find("WebUIOmniboxPopup"), std::string::npos) << last;
    EXPECT_EQ(last.find(",,"), std::string::npos) << last;
    EXPECT_EQ(last.find("=,"), std::string::npos) << last;
    if (c.kept) {
      EXPECT_NE(last.find(c.kept), std::string::npos) << last;
    }
  }
}

TEST(Chromium, TheBinaryIsTheOneVorlixBrowserPathNames) {
  const TempDir dir;
  const auto wrapper = dir / "browser";
  {
    // Records that it ran, then becomes the browser the tests use otherwise.
    std::ofstream(wrapper) << "#!/bin/sh\ntouch '" << (dir / "ran").string() << "'\nexec '"
                           << chromium_binary().string() << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  {
    ScopedEnv path("VORLIX_BROWSER_PATH", wrapper.string());
    EXPECT_EQ(chromium_binary(), wrapper);
    Chromium browser;
    ASSERT_TRUE(browser.ok()) << browser.error();
    EXPECT_TRUE(fs::exists(dir / "ran"));
  }
  {
    ScopedEnv path("VORLIX_BROWSER_PATH", (dir / "missing").string());
    Chromium browser;
    EXPECT_FALSE(browser.ok());
    EXPECT_EQ(browser.error(), "no " + (dir / "missing").string());
  }
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv path("VORLIX_BROWSER_PATH", unset);
    EXPECT_EQ(chromium_binary(), fs::path("/usr/bin/chromium"));
  }
}

// A browser that ends before it listens: the failure says how it ended and shows what it
// wrote last (standard error and output alike), not the whole of a long output.
TEST(Chromium, AStartFailureShowsHowTheBrowserEndedAndItsLastOutput) {
  const TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const std::vector<Case> cases = {
      {"exits with its reason on standard error",
       "echo 'starting' ; echo 'cannot open display' >&2 ; exit 3",
       {"chromium ended before its DevTools server listened (exit code 3); its last output:\n",
        "starting\ncannot open display"},
       {}},
      {"a long output shows only its end",
       "i=1; while [ $i -le 60 ]; do echo \"line $i of the log\" >&2; i=$((i+1)); done; exit 1",
       {"(exit code 1)", "line 41 of the log\n", "line 60 of the log"},
       {"line 1 of the log\n", "line 40 of the log\n"}},
      {"killed by a signal", "kill -TERM $$", {"(signal 15 (Terminated)); it wrote nothing"}, {}},
  };
  for (const auto& c : cases) {
    const auto script = dir / "browser";
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(script, fs::perms::owner_all);
    ScopedEnv path("VORLIX_BROWSER_PATH", script.string());
    Chromium browser;
    ASSERT_FALSE(browser.ok()) << c.name;
    for (const auto& text : c.shown) {
      EXPECT_NE(browser.error().find(text), std::string::npos) << c.name << ": " << browser.error();
    }
    for (const auto& text : c.not_shown) {
      EXPECT_EQ(browser.error().find(text), std::string::npos) << c.name << ": " << browser.error();
    }
  }
}

}  // namespace
}  // namespace vorlix::testsupport
