// The account workstation in the real window, through WebKitGTK's WebDriver, against the
// stateful front-end cloud and Debian's chromium: an account added through the six steps
// and provisioned with progress from the real-time channel, launched from the list; one
// exit IP bound to two accounts at once; a tag added and filtered on; a TOTP seed's
// current code; an attached link's site data cleared in the running browser; and the
// compact window stopping and launching an account.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
using vorlix::Status;
using namespace std::chrono_literals;

// A driver step's outcome with the driver's own words when it failed.
testing::AssertionResult done(const Status& step) {
  return step ? testing::AssertionSuccess() : testing::AssertionFailure() << step.error().message;
}

int count_of(testsupport::WebDriver& driver, const std::string& css) {
  auto value = driver.script("return document.querySelectorAll(arguments[0]).length;", Json::array({css}));
  return value && value->is_number_integer() ? value->get<int>() : -1;
}

// Opens a select and picks the option with that text.
testing::AssertionResult choose(testsupport::WebDriver& driver, const std::string& css, const std::string& option) {
  if (auto opened = driver.click(css); !opened) return testing::AssertionFailure() << "no select " << css << ": " << opened.error().message;
  const bool picked = testsupport::eventually([&] {
    // The options of this select's own list: other selects of the page may hold the same texts.
    auto clicked = driver.script(
        "const input = document.querySelector(arguments[1]);"
        "const list = input && document.getElementById(input.getAttribute('aria-controls') || '');"
        "if (!list) return false;"
        "for (const o of list.querySelectorAll('[role=option]')) if (o.textContent === arguments[0]) { o.click(); return true; }"
        "return false;",
        Json::array({option, css}));
    return clicked && clicked->is_boolean() && clicked->get<bool>();
  });
  return picked ? testing::AssertionSuccess() : testing::AssertionFailure() << "no option " << option;
}

bool busy(testsupport::WebDriver& driver, const std::string& css) {
  auto value = driver.script("const b = document.querySelector(arguments[0]); return !!b && (b.disabled || b.hasAttribute('data-loading'));",
                             Json::array({css}));
  return value && value->is_boolean() && value->get<bool>();
}

// Starts an account's browser with `button` until `state` reads "运行中 · PID n", and gives
// that text (empty if it never did). The product gives a new browser a fixed time to answer
// on its DevTools port; on a machine loaded past that the start fails, and is tried again
// as a person would.
std::string launch_until_running(testsupport::WebDriver& driver, const std::string& button, const std::string& state) {
  using namespace std::chrono_literals;
  std::string text;
  auto running = [&] {
    text = text_of(driver, state);
    return text.starts_with("运行中 · PID ");
  };
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    if (!driver.click(button)) continue;
    // Taken once the button is busy; a start that ended before that is seen below.
    (void)testsupport::eventually([&] { return running() || busy(driver, button); }, 30s);
    (void)testsupport::eventually([&] { return running() || !busy(driver, button); }, 180s);
  }
  return running() ? text : std::string();
}

// Goes to a path of the app as its own links do, without loading the page again: a
// reload while a native call is answered tears the page's script engine down under it,
// which the checked build reports inside WebKit.
void open(testsupport::WebDriver& driver, const std::string& path) {
  driver.script("window.history.pushState({}, '', arguments[0]); window.dispatchEvent(new PopStateEvent('popstate'));",
                Json::array({path}));
}

Json shop_of(testsupport::FrontCloud& cloud, Json query) {
  auto reply = cloud.accounts().control("shop", query);
  if (!reply) return Json::object();
  auto parsed = json::parse(reply->body);
  return parsed ? *parsed : Json::object();
}

TEST(WorkstationWindow, AddsBindsTagsAndControlsAccounts) {
  if (::access(testsupport::chromium_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
  testsupport::Xvfb display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << display.error();
  testsupport::TempHome home;
  testsupport::TempDir bin;
  // Over HTTPS: stopping from the compact window and clearing site data send the token
  // only to an HTTPS base.
  testsupport::FrontCloud cloud({.tls = true});
  // The claim protocol's receipts name the organisation "e1" and the profile "p-<account>".
  cloud.add_user({.sub = "ann", .company = "Acme", .username = "ann", .password = "pw-ann-1", .display_name = "Ann",
                  .orgs = {{"e1", "Acme 贸易"}},
                  .scopes = {"launcher:seller:read", "shop:account:read", "shop:account:manage", "shop:share:read"}});
  cloud.accounts().control(
      "shops", Json{{"shops", Json::array({{{"id", "a1"}, {"name", "Alpha Store"}, {"platform", "amazon"}, {"marketplace", "US"},
                                            {"loginUsername", "alpha@example.test"}, {"browserProfileId", "p-a1"}},
                                           {{"id", "a2"}, {"name", "Beta Store"}, {"platform", "amazon"}, {"marketplace", "DE"},
                                            {"loginUsername", "beta@example.test"}, {"browserProfileId", "p-a2"}}})}});
  cloud.accounts().control("exit-ips", Json{{"exitIps", Json::array({{{"id", "eip-1"}, {"ip", "203.0.113.7"}, {"region", "us-east"},
                                                                      {"status", "active"}}})}});

  AppWindow window(cloud.api(), {{"VORLIX_BROWSER_PATH", testsupport::headless_wrapper(bin.path()).string()},
                                 {"VORLIX_CLOUD_CA_FILE", cloud.http().ca_file()}});
  ASSERT_TRUE(window.start());
  auto& driver = window.driver();
  ASSERT_TRUE(driver.password_sign_in("Acme", "ann", "pw-ann-1")) << driver.url();
  // The offer to keep the password covers the page's top right, where "add account" is.
  ASSERT_TRUE(window.decline_password_offer());
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/accounts" && driver.shown("[data-testid=account-row]"); }))
      << driver.path();

  // ---- six steps, each checked before the next ------------------------------------------
  ASSERT_TRUE(done(driver.click("[data-testid=add-account]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=field-name]"); }));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-next]")));
  ASSERT_TRUE(testsupport::eventually([&] { return text_of(driver, "[data-testid=add-account-page]").find("请填写账号名称") != std::string::npos; }));
  ASSERT_TRUE(done(driver.type("[data-testid=field-name]", "Gamma Store")));
  ASSERT_TRUE(done(driver.type("[data-testid=field-platform]", "amazon")));
  ASSERT_TRUE(done(driver.type("[data-testid=field-marketplace]", "US")));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-next]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=field-holder]"); }));
  ASSERT_TRUE(done(driver.type("[data-testid=field-holder]", "Acme Ltd")));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-next]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=field-login]"); }));
  ASSERT_TRUE(done(driver.type("[data-testid=field-login]", "gamma@example.test")));
  ASSERT_TRUE(done(driver.type("[data-testid=field-password]", "pw-gamma")));
  ASSERT_TRUE(done(driver.type("[data-testid=field-otp-email]", "codes@example.test")));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-next]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=field-region]"); }));
  // A region the cloud sends without a name reads as a place.
  ASSERT_TRUE(choose(driver, "[data-testid=field-region]", "美国东部"));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-next]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=field-kernel]"); }));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-next]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=wizard-summary]"); }));
  ASSERT_TRUE(done(driver.click("[data-testid=wizard-submit]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=provision-progress]"); }))
      << text_of(driver, "[data-testid=add-account-page]");

  // ---- provisioning with progress from the real-time channel ------------------------------
  const std::string id = shop_of(cloud, Json{{"name", "Gamma Store"}}).value("id", "");
  ASSERT_FALSE(id.empty());
  // Sent again until the page has it: the channel may still be connecting.
  ASSERT_TRUE(testsupport::eventually([&] {
    cloud.accounts().control("provision", Json{{"accountId", id}, {"status", "provisioning"}, {"step", "分配出口 IP"}, {"ip", "203.0.113.50"}});
    return text_of(driver, "[data-testid=provision-steps]").find("分配出口 IP") != std::string::npos;
  })) << text_of(driver, "[data-testid=provision-progress]");
  window.keep("workstation-provisioning.png");
  cloud.accounts().control("provision", Json{{"accountId", id}, {"status", "ready"}, {"step", "完成"}, {"ip", "203.0.113.50"}});
  ASSERT_TRUE(testsupport::eventually([&] { return driver.path() == "/accounts/" + id && driver.shown("[data-testid=detail-launch]"); }))
      << driver.path();
  cloud.accounts().control("account-links", Json{{"shopId", id}, {"links", Json::array({{{"id", "link-1"}, {"name", "Gamma Ads"}, {"platform", "amazon-ads"}}})}});

  // ---- the new account in the list, launched from it --------------------------------------
  open(driver, "/accounts");
  const std::string row = "[data-testid=account-row][data-account=" + id + "]";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(row + " [data-testid=launch-browser]"); })) << text_of(driver, "body");
  const std::string running = launch_until_running(driver, row + " [data-testid=launch-browser]", row + " [data-testid=running-state]");
  ASSERT_FALSE(running.empty()) << text_of(driver, row) << " / " << text_of(driver, ".mantine-Notifications-root");
  const pid_t pid = std::stoi(running.substr(std::string("运行中 · PID ").size()));
  EXPECT_EQ(::kill(pid, 0), 0) << "no browser process " << pid;

  // ---- one exit IP bound to two accounts at once ------------------------------------------
  ASSERT_TRUE(done(driver.click("[data-testid=account-row][data-account=a1] [data-testid=row-select]")));
  ASSERT_TRUE(done(driver.click("[data-testid=account-row][data-account=a2] [data-testid=row-select]")));
  ASSERT_TRUE(testsupport::eventually([&] { return text_of(driver, "[data-testid=batch-count]") == "已选 2 个账号"; }));
  ASSERT_TRUE(done(driver.click("[data-testid=batch-bind-ip]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=bind-ip-select]"); }));
  ASSERT_TRUE(choose(driver, "[data-testid=bind-ip-select]", "203.0.113.7 · 美国东部 · 正常"));
  ASSERT_TRUE(done(driver.click("[data-testid=bind-ip-submit]")));
  ASSERT_TRUE(testsupport::eventually([&] {
    return text_of(driver, "[data-testid=account-row][data-account=a1] [data-testid=row-ip]") == "203.0.113.7" &&
           text_of(driver, "[data-testid=account-row][data-account=a2] [data-testid=row-ip]") == "203.0.113.7";
  })) << text_of(driver, "[data-testid=account-table]");
  EXPECT_EQ(shop_of(cloud, Json{{"id", "a1"}})["exitIp"].value("id", ""), "eip-1");
  EXPECT_EQ(shop_of(cloud, Json{{"id", "a2"}})["exitIp"].value("id", ""), "eip-1");

  // ---- a tag added and filtered on ---------------------------------------------------------
  ASSERT_TRUE(done(driver.click("[data-testid=account-row][data-account=a2] [data-testid=row-menu]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=action-tags]"); }));
  ASSERT_TRUE(done(driver.click("[data-testid=action-tags]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=tags-input]"); }));
  ASSERT_TRUE(done(driver.send_keys("[data-testid=tags-input]", "eu-team\uE007")));
  ASSERT_TRUE(done(driver.click("[data-testid=tags-save]")));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return text_of(driver, "[data-testid=account-row][data-account=a2] [data-testid=row-tags]") == "eu-team"; }))
      << text_of(driver, "[data-testid=account-row][data-account=a2]");
  EXPECT_EQ(shop_of(cloud, Json{{"id", "a2"}})["tags"], Json::array({"eu-team"}));
  ASSERT_TRUE(choose(driver, "[data-testid=tag-filter]", "eu-team"));
  ASSERT_TRUE(testsupport::eventually([&] {
    return count_of(driver, "[data-testid=account-row]") == 1 && driver.shown("[data-testid=account-row][data-account=a2]");
  })) << text_of(driver, "[data-testid=account-table]");
  window.keep("workstation-list.png");

  // ---- the new account's workbench: a TOTP seed's code, a link's site data cleared ---------
  open(driver, "/accounts/" + id);
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=totp-seed]"); }));
  ASSERT_TRUE(done(driver.type("[data-testid=totp-seed]", "JBSWY3DPEHPK3PXP")));
  ASSERT_TRUE(done(driver.click("[data-testid=totp-save]")));
  std::string code;
  ASSERT_TRUE(testsupport::eventually([&] {
    code = text_of(driver, "[data-testid=totp-code]");
    return code.size() == 6;
  })) << text_of(driver, "[data-testid=two-factor-card]");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(code == testsupport::totp_code("JBSWY3DPEHPK3PXP", now) || code == testsupport::totp_code("JBSWY3DPEHPK3PXP", now - 30))
      << code;

  const std::string link = "[data-testid=account-link][data-link=link-1]";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(link + " [data-testid=link-clear]"); }));
  ASSERT_TRUE(done(driver.click(link + " [data-testid=link-clear]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=link-clear-dialog] [data-testid=clear-kind]"); }));
  // Cookies: Debian's chromium lacks the account browser's own site-storage clearing.
  ASSERT_TRUE(choose(driver, "[data-testid=link-clear-dialog] [data-testid=clear-kind]", "Cookie（退出网站登录）"));
  ASSERT_TRUE(done(driver.click("[data-testid=link-clear-dialog] [data-testid=clear-data]")));
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown("[data-testid=confirm-ok]"); }));
  ASSERT_TRUE(done(driver.click("[data-testid=confirm-ok]")));
  std::string cleared;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        cleared = text_of(driver, "[data-testid=link-clear-dialog] [data-testid=clear-result]");
        return !cleared.empty();
      },
      60s));
  // One site's clearing names that site, not the whole browser.
  EXPECT_EQ(cleared, "已清理「Gamma Ads」的站点数据；已打开的该站点页面可能需要刷新");
  const auto ops = json::parse(cloud.accounts().control("browser-data", Json::object())->body);
  ASSERT_TRUE(ops && ops->size() == 1) << (ops ? ops->dump() : "");
  EXPECT_EQ((*ops)[0]["authorize"].value("linkId", ""), "link-1");
  EXPECT_EQ((*ops)[0]["authorize"].value("kind", ""), "cookies");
  EXPECT_EQ((*ops)[0].value("outcome", ""), "succeeded");
  window.keep("workstation-detail.png");

  // ---- the compact window stops and launches the account ------------------------------------
  open(driver, "/compact");
  const std::string compact_row = "[data-testid=compact-row][data-account=" + id + "]";
  ASSERT_TRUE(testsupport::eventually([&] { return driver.shown(compact_row + " [data-testid=compact-stop]"); }))
      << text_of(driver, "[data-testid=compact-page]");
  ASSERT_TRUE(done(driver.click(compact_row + " [data-testid=compact-stop]")));
  ASSERT_TRUE(testsupport::eventually([&] { return text_of(driver, compact_row + " [data-testid=compact-state]") == "未运行"; }, 90s))
      << text_of(driver, compact_row);
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(pid, 0) != 0; }, 60s)) << "browser still running";
  const std::string again =
      launch_until_running(driver, compact_row + " [data-testid=compact-launch]", compact_row + " [data-testid=compact-state]");
  ASSERT_FALSE(again.empty()) << text_of(driver, compact_row) << " / " << text_of(driver, ".mantine-Notifications-root");
  const pid_t second = std::stoi(again.substr(std::string("运行中 · PID ").size()));
  EXPECT_EQ(::kill(second, 0), 0);
  window.keep("workstation-compact.png");
  ASSERT_TRUE(done(driver.click(compact_row + " [data-testid=compact-stop]")));
  ASSERT_TRUE(testsupport::eventually([&] { return text_of(driver, compact_row + " [data-testid=compact-state]") == "未运行"; }, 90s));
  EXPECT_TRUE(testsupport::eventually([&] { return ::kill(second, 0) != 0; }, 60s)) << "browser still running";
}

}  // namespace
}  // namespace vorlix::desktop
