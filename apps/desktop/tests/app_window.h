#pragma once
// The real program's window under WebKitGTK's WebDriver, against a front-end cloud: the
// driver server with the test environment (the cloud's API base, the automation switch)
// and one session, ended whatever the test did.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/webdriver.h"
#include "test_paths.h"

namespace vorlix::desktop {

// The WebDriver key for Enter (U+E007), as typed text.
inline constexpr const char* kEnter = "\xEE\x80\x87";

// What the page's script returns when that is a string; empty otherwise.
inline std::string script_text(testsupport::WebDriver& driver, const std::string& body,
                               json::Json args = json::Json::array()) {
  auto value = driver.script(body, std::move(args));
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The text of the first element `css` selects; empty when there is none.
inline std::string text_of(testsupport::WebDriver& driver, const std::string& css) {
  return script_text(driver, "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                     json::Json::array({css}));
}

class AppWindow {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `env` is added to the program's environment. An HTTPS cloud's own certificate is
  // accepted by the window (the native side trusts it through VORLIX_CLOUD_CA_FILE in `env`).
  explicit AppWindow(const std::string& api, Env env = {})
      : server_(environment(api, std::move(env))), driver_(server_.port()), https_(api.starts_with("https://")) {}
  ~AppWindow() {
    if (started_) driver_.stop();
  }
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Waits for the driver, then starts the program in a session.
  testing::AssertionResult start() {
    if (!server_.ready()) return testing::AssertionFailure() << server_.error();
    if (auto session = driver_.start(VORLIX_SELLER_BIN, json::Json::array(), https_); !session) {
      return testing::AssertionFailure() << "no session: " << session.error().message;
    }
    started_ = true;
    return testing::AssertionSuccess();
  }

  testsupport::WebDriver& driver() { return driver_; }

  // After a password sign-in: declines the offer to keep the password, which sits over the
  // top right corner of the pages for a while.
  testing::AssertionResult decline_password_offer() {
    using namespace std::chrono_literals;
    const json::Json offer = json::Json::array({"[id^='save-password']"});
    if (!testsupport::eventually([&] { return driver_.shown(offer[0].get<std::string>()); }, 60s)) {
      return testing::AssertionFailure() << "no password offer";
    }
    if (!driver_.script("for (const b of document.querySelectorAll(arguments[0] + ' button')) if (b.textContent === '不保存') b.click();",
                        offer)) {
      return testing::AssertionFailure() << "the offer's buttons are out of reach";
    }
    const bool gone = testsupport::eventually(
        [&] {
          auto left = driver_.script("return document.querySelectorAll(arguments[0]).length === 0;", offer);
          return left && left->is_boolean() && left->get<bool>();
        },
        60s);
    return gone ? testing::AssertionSuccess() : testing::AssertionFailure() << "the password offer stays";
  }

  // Keeps the window as `name` (PNG) in the artefact directory.
  void keep(const std::string& name) {
    auto png = driver_.screenshot();
    ASSERT_TRUE(png) << png.error().message;
    const std::filesystem::path artefact = std::filesystem::path(VORLIX_ARTEFACT_DIR) / name;
    std::filesystem::create_directories(artefact.parent_path());
    std::ofstream(artefact, std::ios::binary) << *png;
  }

 private:
  static Env environment(const std::string& api, Env env) {
    env.insert(env.begin(), {{"VORLIX_PRODUCTION_API_BASE", api}, {"VORLIX_TEST_AUTOMATION", "1"}, {"NO_AT_BRIDGE", "1"}});
    return env;
  }

  testsupport::WebDriverServer server_;
  testsupport::WebDriver driver_;
  bool https_ = false;
  bool started_ = false;
};

}  // namespace vorlix::desktop
