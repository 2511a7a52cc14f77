// An account's browser launched and stopped from the real window, through WebKitGTK's
// WebDriver, against the front-end cloud and Debian's chromium: the browser starts with
// the cloud's cookies, the list and the session sync centre follow it, a cookie the page
// sets reaches the cloud, and the stop ends the browser and its claim.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app_window.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"

namespace vorlix::desktop {
namespace {

using json::Json;


bool cloud_holds_cookie(testsupport::FrontCloud& cloud, const std::string& name, const std::string& value) {
  auto claim = cloud.accounts().control("claim", Json{{"accountId", "a1"}});
  auto state = json::parse(claim->body);
  if (!state) return false;
  for (const auto& c : (*state)["cookies"]) {
    if (c.value("name", "") == name && c.value("value", "") == value) return true;
  }
  return false;
}

TEST(AccountWindow, LaunchesSyncsAndStopsAnAccountBrowser) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::TempDir bin;
  testsupport::FrontCloud cloud;
  // The claim protocol's receipts name the organisation "e1" and the profile "p-<account>".
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"e1", "Acme 贸易"}},
                  .scopes = {"launcher:seller:read", "shop:account:read", "shop:account:manage", "shop:share:read"}});
  cloud.accounts().control("shops", Json{{"shops", Json::array({{{"id", "a1"},
                                                                 {"name", "Alpha Store"},
                                                                 {"platform", "amazon"},
                                                                 {"marketplace", "US"},
                                                                 {"loginUsername", "alpha@example.test"},
                                                                 {"browserProfileId", "p-a1"}}})}});
  cloud.accounts().claims().seed("a1", Json::array({{{"name", "sid"}, {"value", "cloud-1"}, {"domain", "127.0.0.1"}, {"path", "/"}}}), 3);
  // The home page is the cloud's own: it sets a cookie of its own in the browser.
  cloud.accounts().control("launch-package", Json{{"profileId", "p-a1"},
                                                  {"fields", {{"homePageUrl", cloud.origin() + "/start?from=launch"},
                                                              {"loginAssistMode", "manual"}}}});
  cloud.http().on("GET", "/start", testsupport::Reply{200, "<!doctype html><title>start</title>",
                                                      {{"content-type", "text/html"}, {"set-cookie", "fresh=page-1; Path=/"}}});

  AppWindow window(cloud.api(), {{"VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).string()}});
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();

  ASSERT_TRUE(driver.password_sign_in("Acme", "ann", "pw-ann-1")) << driver.url();
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/accounts" && driver.shown("[data-testid=account-row]"); }))
      << driver.path();

  // Launch: the list marks the account running with the browser's pid.
  const std::string row = "[data-testid=account-row][data-account=a1]";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(row + " [data-testid=launch-browser]"); }))
      << text_of(driver, row);
  ASSERT_TRUE(driver.click(row + " [data-testid=launch-browser]"));
  std::string running;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        running = text_of(driver, row + " [data-testid=running-state]");
        return running.starts_with("运行中 · PID ");
      },
      std::chrono::seconds(120)))
      << running << " / " << text_of(driver, row) << " / " << text_of(driver, ".mantine-Notifications-root");
  const pid_t pid = std::stoi(running.substr(std::string("运行中 · PID ").size()));
  EXPECT_EQ(::kill(pid, 0), 0) << "no browser process " << pid;

  // The browser came up with the cloud's cookie: its home page request carried it.
  ASSERT_TRUE(testsupport::eventually([&] { return !cloud.http().requests_to("/start").empty(); }));
  const auto home_request = cloud.http().requests_to("/start").front();
  EXPECT_NE(home_request.headers.at("cookie").find("sid=cloud-1"), std::string::npos) << home_request.headers.at("cookie");
  EXPECT_NE(home_request.target.find("token="), std::string::npos) << home_request.target;

  // The cookie the page set reaches the cloud.
  EXPECT_TRUE(testsupport::eventually([&] { return cloud_holds_cookie(cloud, "fresh", "page-1"); }, std::chrono::seconds(90)))
      << "the page's cookie never reached the cloud";

  // The row and the session sync centre show it synced: the upload's own state, or, once a
  // later pass found nothing new (a slow window may read only that one), no local change.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const auto badge = text_of(driver, row + " [data-testid=sync-badge]");
        return badge == "上传成功" || badge == "本地无变化";
      },
      std::chrono::seconds(90)))
      << text_of(driver, row + " [data-testid=sync-badge]");
  window.keep("accounts-running.png");
  ASSERT_TRUE(driver.click("[data-testid=sync-button]"));
  const std::string sync_row = "[data-testid=sync-row][data-account=a1]";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(sync_row); }));
  EXPECT_TRUE(testsupport::eventually([&] { return text_of(driver, sync_row + " [data-testid=sync-ownership]").starts_with("浏览器归属已确认"); }))
      << text_of(driver, sync_row);
  EXPECT_TRUE(text_of(driver, sync_row + " [data-testid=sync-server]").find("本机共享会话运行中") != std::string::npos)
      << text_of(driver, sync_row + " [data-testid=sync-server]");
  window.keep("sync-centre.png");

  // Stop: the browser ends, the claim is ended, the row shows it stopped.
  ASSERT_TRUE(driver.click(row + " [data-testid=stop-browser]"));
  ASSERT_TRUE(testsupport::eventually([&] { return text_of(driver, row + " [data-testid=running-state]") == "未运行"; },
                                      std::chrono::seconds(90)))
      << text_of(driver, row);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60))) << "browser still running";
  const auto claim = json::parse(cloud.accounts().control("claim", Json{{"accountId", "a1"}})->body);
  ASSERT_TRUE(claim);
  EXPECT_TRUE((*claim)["holder"].is_null()) << claim->dump();
  EXPECT_TRUE((*claim)["handoffReady"].get<bool>()) << claim->dump();
}

}  // namespace
}  // namespace vorlix::desktop
