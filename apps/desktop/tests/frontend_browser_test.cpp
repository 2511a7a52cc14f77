// The embedded front end in a real browser (headless chromium): served exactly as the
// program serves it, under the production policy, it boots into the app; an inline
// script changed by one character no longer runs.

#include <gtest/gtest.h>

#include "context.h"
#include "vorlix/embedded_assets/serve.h"
#include "vorlix/json/json.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "test_paths.h"

const vorlix::embedded_assets::AssetTable& frontend_assets();

namespace vorlix::desktop {
namespace {

testsupport::Reply reply_for(std::string_view path, std::string body_edit_from = {}, std::string body_edit_to = {}) {
  auto served = embedded_assets::serve(frontend_assets(), path, production_csp());
  if (!served) return testsupport::Reply{404, served.error().message, {{"content-type", "text/plain"}}};
  testsupport::Reply reply{200, std::move(served->body), {{"content-type", served->mime_type}}};
  if (served->csp) reply.headers.emplace_back("content-security-policy", *served->csp);
  if (!body_edit_from.empty()) {
    auto at = reply.body.find(body_edit_from);
    if (at != std::string::npos) reply.body.replace(at, body_edit_from.size(), body_edit_to);
  }
  return reply;
}

// Runs the browser check against `url` in `browser` and returns its one-line JSON report.
json::Json check_in_chromium(const testsupport::Chromium& browser, const std::string& url,
                             std::vector<std::string> flags = {}) {
  std::vector<std::string> args{std::string(VORLIX_FRONTEND_DIR) + "/tests/csp-check.mjs", url,
                                "--cdp=" + browser.base()};
  args.insert(args.end(), flags.begin(), flags.end());
  auto done = process::command("node")
                  .args(args)
                  .current_dir(VORLIX_FRONTEND_DIR)
                  .output(64 << 20, std::chrono::minutes(10));
  if (!done) return json::Json{{"error", done.error().message}};
  auto report = json::parse(done->stdout_text);
  if (!report) return json::Json{{"error", "no report: " + done->stdout_text + done->stderr_text}};
  return *report;
}

class FrontendInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.ok()) << browser_.error();
    for (const auto& entry : frontend_assets().entries) {
      const std::string key(entry.key);
      cloud_.on("GET", key, [key](const testsupport::Recorded&) { return reply_for(key); });
    }
    for (const char* route : {"/", "/accounts/42"}) {
      cloud_.on("GET", route, [route](const testsupport::Recorded&) { return reply_for(route); });
    }
  }
  testsupport::FakeCloud cloud_;
  testsupport::Chromium browser_;
};

TEST_F(FrontendInBrowser, BootsUnderTheProductionPolicy) {
  for (const char* path : {"/", "/accounts/42"}) {
    const auto report = check_in_chromium(browser_, cloud_.base() + path);
    ASSERT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report["mounted"], true) << path << ": " << report.dump();
    EXPECT_EQ(report["bootFallbackPresent"], false) << path;
    EXPECT_EQ(report["violations"], json::Json::array()) << path << ": " << report.dump();
  }
}

TEST_F(FrontendInBrowser, AnInlineScriptChangedByOneCharacterIsBlocked) {
  // The boot watchdog's delay, 4000 ms, becomes 4001 ms: the page's hash no longer matches.
  cloud_.on("GET", "/", [](const testsupport::Recorded&) { return reply_for("/", "},4000)", "},4001)"); });
  const auto report = check_in_chromium(browser_, cloud_.base() + "/");
  ASSERT_FALSE(report.contains("error")) << report.dump();
  bool inline_blocked = false;
  for (const auto& v : report["violations"]) {
    if (v.value("blockedURI", "") == "inline") inline_blocked = true;
  }
  EXPECT_TRUE(inline_blocked) << report.dump();
  EXPECT_EQ(report["mounted"], true) << "the bundle itself still runs from its file";
}

// A start that never mounts (its bundle is missing) in a browser whose storage throws:
// the watchdog still reloads the page.
TEST(FrontendBootWatchdog, ReloadsWhenStorageThrows) {
  testsupport::FakeCloud cloud;
  cloud.on("GET", "/", [](const testsupport::Recorded&) { return reply_for("/"); });
  testsupport::Chromium browser;
  ASSERT_TRUE(browser.ok()) << browser.error();
  const auto report = check_in_chromium(browser, cloud.base() + "/", {"--storage-throws"});
  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["mounted"], false) << report.dump();
  EXPECT_GE(report["loads"].get<int>(), 2) << "no reload: " << report.dump();
}

}  // namespace
}  // namespace vorlix::desktop
