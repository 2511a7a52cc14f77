// The real program's window driven through WebKitGTK's WebDriver on a private X server,
// against the front-end cloud: password sign-in lands in the native session file, the
// rail navigates, sign-out clears the native store before the cloud hears of it, and
// the single sign-on page the window visits reaches no command.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app_window.h"
#include "vorlix/json/json.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/front_cloud.h"
#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/webdriver.h"
#include "vorlix/testsupport/xvfb.h"
#include "test_paths.h"

namespace vorlix::desktop {
namespace {

using json::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path logout_marker() { return session::runtime_dir() / session::kLogoutMarkerName; }

TEST(WindowDriven, SignsInNavigatesSignsOutAndKeepsTheSignOnPageAwayFromTheBridge) {
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::FrontCloud cloud;
  const std::vector<std::string> scopes{"launcher:seller:read", "shop:account:read", "shop:share:read",
                                        "shared:eip:read", "shared:vm:read"};
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"org-acme", "Acme 贸易"}}, .scopes = scopes});

  // What the native store held when the cloud heard of the sign-out.
  struct AtLogout {
    std::mutex m;
    std::optional<bool> file_present, marker_present;
  } at_logout;
  cloud.http().on("POST", "/api/v1/auth/logout", [&](const testsupport::Recorded&) {
    std::lock_guard lock(at_logout.m);
    std::error_code ec;
    at_logout.file_present = fs::exists(session::store::session_file(), ec);
    at_logout.marker_present = fs::exists(logout_marker(), ec);
    return testsupport::Reply{204, ""};
  });

  AppWindow window(cloud.api());
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();

  // Password sign-in on the app's own page.
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("input[name=company]"); })) << driver.url();
  EXPECT_EQ(driver.url().rfind("vorlix://localhost/", 0), 0u) << driver.url();
  ASSERT_TRUE(driver.type("input[name=company]", "Acme"));
  ASSERT_TRUE(driver.type("input[name=username]", "ann"));
  ASSERT_TRUE(driver.type("input[name=password]", "pw-ann-1"));
  ASSERT_TRUE(driver.click("[data-testid=login-submit]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=shell]"); })) << driver.path();

  // The native session file holds the session the page holds.
  const auto stored = session::store::read();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->user_key, "ann:org-acme");
  EXPECT_EQ(stored->org_id, "org-acme");
  auto page_token = driver.script("return JSON.parse(sessionStorage.getItem('vorlix_tokens')).accessToken;");
  ASSERT_TRUE(page_token);
  EXPECT_EQ(stored->access_token, page_token->get<std::string>());
  EXPECT_TRUE(cloud.refresh_token_live(stored->refresh_token));

  // The shell as the user first sees it: the accounts page with its side panel.
  ASSERT_TRUE(testsupport::eventually([&] {
    return driver.path() == "/accounts" && driver.shown("[data-testid=side-panel]") &&
           driver.shown("[data-testid=page-title]");
  })) << driver.path();
  auto png = driver.screenshot();
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  const fs::path artefact = fs::path(VORLIX_ARTEFACT_DIR) / "signed-in-shell.png";
  fs::create_directories(artefact.parent_path());
  std::ofstream(artefact, std::ios::binary) << *png;

  // The rail.
  ASSERT_TRUE(driver.click("[data-testid=rail-devices]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/devices/ips"; })) << driver.path();
  ASSERT_TRUE(testsupport::eventually([&] {
    auto title = driver.script("const t = document.querySelector('[data-testid=page-title]'); return t && t.textContent;");
    return title && title->is_string() && title->get<std::string>() == "IP 池";
  }));
  ASSERT_TRUE(driver.click("[data-testid=rail-accounts]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/accounts"; })) << driver.path();

  // Sign-out: the native store is cleared (marker first, then the file) before the
  // cloud's sign-out is sent.
  // The page shows the sign-in form at once and loads /login again once the cloud has
  // answered the sign-out: the form is used only on that new page (a mark on this one is
  // gone there), or typing may meet the page going away.
  ASSERT_TRUE(driver.click("[data-testid=avatar]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=logout]"); }));
  ASSERT_TRUE(driver.script("window.__beforeSignOut = true;"));
  ASSERT_TRUE(driver.click("[data-testid=logout]"));
  const auto page_loaded_again = [&] {
    auto marked = driver.script("return document.readyState === 'complete' && window.__beforeSignOut === undefined;");
    return marked && *marked == Json(true);
  };
  ASSERT_TRUE(testsupport::eventually(
      [&] { return driver.path() == "/login" && page_loaded_again() && driver.shown("input[name=company]"); }))
      << driver.path();
  {
    std::lock_guard lock(at_logout.m);
    ASSERT_TRUE(at_logout.file_present.has_value()) << "the cloud heard no sign-out";
    EXPECT_FALSE(*at_logout.file_present);
    EXPECT_TRUE(*at_logout.marker_present);
  }
  EXPECT_FALSE(session::store::read().has_value());

  // Single sign-on: the window visits the cloud's authorize page, whose script tries the
  // bridge before it returns to the app with a ticket.
  ASSERT_TRUE(driver.type("input[name=company]", "Acme"));
  // The form remembers the last company; the button reads what the field shows.
  const auto company_shown = [&] {
    return driver.script("return document.querySelector('input[name=company]').value;").value_or(Json());
  };
  ASSERT_TRUE(testsupport::eventually([&] { return company_shown() == Json("Acme"); })) << company_shown().dump();
  ASSERT_TRUE(driver.click("[data-testid=sso-feishu]"));
  ASSERT_TRUE(testsupport::eventually([&] { return !cloud.reports().empty(); })) << driver.url();
  const Json report = cloud.reports().front();
  EXPECT_EQ(report.value("ipcGlobal", true), false) << report.dump();
  EXPECT_EQ(report.value("channel", false), true) << report.dump();
  EXPECT_EQ(report.value("answer", ""), R"({"ok":false,"value":"ipc refused: origin not allowed"})") << report.dump();
  EXPECT_EQ(report.value("pluginAnswer", ""), R"({"ok":false,"value":"ipc refused: origin not allowed"})")
      << report.dump();
  // Back in the app, the ticket signs the user in.
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=shell]"); })) << driver.url();
  const auto again = session::store::read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->user_key, "ann:org-acme");
}

// Moves inside the app without a reload, as a link would.
void go(testsupport::WebDriver& driver, const std::string& path) {
  ASSERT_TRUE(driver.script("history.pushState(null, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate'));",
                            Json::array({path})));
}

// The column headers of the first list on the page, joined by "|".
std::string headers_of(testsupport::WebDriver& driver) {
  auto text = driver.script(
      "return [...document.querySelectorAll('[data-testid=resource-table] th')].map((e) => e.textContent).join('|');");
  return text && text->is_string() ? text->get<std::string>() : std::string();
}

// Words of the page that look like a text key ("state.empty") or a field name
// ("publicIpAddress"), outside what the cloud sent as its own data.
std::string raw_words(testsupport::WebDriver& driver) {
  auto words = driver.script(R"(
    const found = [];
    const walker = document.createTreeWalker(document.querySelector('main') || document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement && n.parentElement.closest('[data-cloud]')) continue;
      for (const w of n.textContent.split(/\s+/)) {
        if (/^[a-z]+(\.[a-zA-Z]+)+$/.test(w) || /^[a-z]+[A-Z][a-zA-Z]*$/.test(w)) found.push(w);
      }
    }
    return found.join(' ');)");
  return words && words->is_string() ? words->get<std::string>() : std::string("(no answer)");
}

TEST(WindowDriven, PagesReadAsWordsAndTheCloudGoneAndBackClearsTheBannerAndTheFailedListWithoutAClick) {
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::FrontCloud cloud;
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"org-acme", "Acme 贸易"}},
                  .scopes = {"launcher:seller:read", "shop:account:read", "shop:account:manage", "shared:eip:read", "shared:vm:read",
                             "shared:team:read", "shared:settings:read"}});
  AppWindow window(cloud.api());
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("input[name=company]"); })) << driver.url();
  ASSERT_TRUE(driver.password_sign_in("Acme", "ann", "pw-ann-1")) << driver.url();
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/accounts" && driver.shown("[data-testid=page-title]"); }))
      << driver.path();

  // The offer to keep the password stays clear of the page's primary action.
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[id^='save-password']"); }, std::chrono::seconds(60)));
  auto covered = driver.script(R"(
    const offer = document.querySelector("[id^='save-password']").getBoundingClientRect();
    const hit = [...document.querySelectorAll('main button')].find((b) => {
      const r = b.getBoundingClientRect();
      return r.width > 0 && r.left < offer.right && r.right > offer.left && r.top < offer.bottom && r.bottom > offer.top;
    });
    return hit ? hit.textContent : '';)");
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->get<std::string>(), "") << "the password offer covers a button of the page";
  EXPECT_EQ(raw_words(driver), "");
  window.keep("pages/accounts.png");

  // Cloud machines: labelled columns, the status as words.
  go(driver, "/cloud");
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=resource-row]"); })) << driver.path();
  EXPECT_EQ(headers_of(driver), "名称|状态|公网 IP|地域|云服务商|创建时间");
  EXPECT_EQ(text_of(driver, "[data-testid=resource-row] [data-testid=status-chip]"), "运行中");
  EXPECT_EQ(raw_words(driver), "");
  window.keep("pages/cloud-machines.png");

  // The enterprise overview: the enterprise's record as labelled lines.
  go(driver, "/enterprise-admin/overview");
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=resource-details]"); })) << driver.path();
  const auto record = text_of(driver, "[data-testid=resource-details]");
  EXPECT_NE(record.find("合规模式否"), std::string::npos) << record;
  EXPECT_EQ(record.find("complianceMode"), std::string::npos) << record;
  EXPECT_EQ(raw_words(driver), "");
  window.keep("pages/enterprise-overview.png");

  // Settings, from the rail, with its own breadcrumb.
  ASSERT_TRUE(driver.click("[data-testid=rail-settings]"));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/settings" && text_of(driver, "[data-testid=page-title]") == "企业设置"; }))
      << driver.path();
  EXPECT_EQ(text_of(driver, "[data-testid=breadcrumbs]"), "设置企业设置");
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=empty-state]") || driver.shown("[data-testid=resource-details]"); }));
  EXPECT_EQ(raw_words(driver), "");
  window.keep("pages/settings.png");

  // The cloud goes away: the banner shows and a list that loads now fails.
  go(driver, "/cloud");
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=resource-row]"); })) << driver.path();
  cloud.http().pause();
  go(driver, "/devices/ips");
  const bool failed = testsupport::eventually(
      [&] { return driver.shown("[data-testid=offline-banner]") && driver.shown("[data-testid=list-error]"); },
      std::chrono::seconds(90));
  if (failed) window.keep("pages/offline.png");
  const auto words = text_of(driver, "[data-testid=list-error]");
  cloud.http().resume();
  ASSERT_TRUE(failed) << driver.path() << " " << words;
  EXPECT_NE(words.find("无法连接到云端"), std::string::npos) << words;
  EXPECT_EQ(words.find("Load failed"), std::string::npos) << words;
  // Back: no click, the banner and the failed list clear on their own.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return !driver.shown("[data-testid=offline-banner]") && !driver.shown("[data-testid=list-error]") &&
               (driver.shown("[data-testid=empty-state]") || driver.shown("[data-testid=resource-table]"));
      },
      std::chrono::seconds(90)))
      << text_of(driver, "main");
  window.keep("pages/back-online.png");
}

}  // namespace
}  // namespace vorlix::desktop
