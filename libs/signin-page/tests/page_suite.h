#pragma once
// A suite of cases against fixture pages in one real chromium: the pages' server and
// the browser start once for the suite (starting them is the slow part), every case
// opens its own tabs, closed after it.
//
//   class SigninPages : public testing::PageSuite<SigninPages> {
//    public:
//     static constexpr const char* kPages = VORLIX_SIGNIN_PAGES;
//   };

#include <gtest/gtest.h>

#include <string>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/fixture_browser.h"

namespace vorlix::signin_page::testing {

template <class Suite>
class PageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new testsupport::FixtureBrowser(std::filesystem::path(Suite::kPages)); }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override {
    if (browser_->missing()) GTEST_SKIP() << browser_->error();
    ASSERT_TRUE(browser_->ok()) << browser_->error();
  }
  void TearDown() override { browser_->close_tabs(); }

  // A new tab showing `url` loaded; its page endpoint ("" after a failure).
  std::string open(const std::string& url) {
    auto ws = browser_->open(url);
    EXPECT_TRUE(ws) << ws.error().message;
    return ws ? *ws : std::string();
  }
  // A new tab at `url`, not waited for; its target id ("" after a failure).
  std::string open_tab(const std::string& url) {
    auto target = browser_->open_tab(url);
    EXPECT_TRUE(target) << target.error().message;
    return target ? *target : std::string();
  }
  void reload(const std::string& ws, const std::string& url) {
    auto loaded = browser_->navigate(ws, url);
    ASSERT_TRUE(loaded) << loaded.error().message;
  }
  // Evaluated in the page's main world, where its own scripts run.
  json::Json page(const std::string& ws, const std::string& expression) {
    auto value = browser_->eval(ws, expression);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : json::Json();
  }

  static inline testsupport::FixtureBrowser* browser_ = nullptr;
};

}  // namespace vorlix::signin_page::testing
