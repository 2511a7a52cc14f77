#pragma once
// A chromium that finds every host name it asks for at one loopback HTTPS server of
// fixture pages, so the pages load at the marketplace's own origins (and at look-alike
// origins outside its list) while the test owns what they hold. The server is its own,
// or one the caller shares between browsers. Tabs opened through it are closed when it
// goes, or by `close_tabs`.
//
//   testsupport::FixtureBrowser browser(PAGES_DIR);
//   if (browser.missing()) GTEST_SKIP() << browser.error();
//   auto ws = browser.open("https://sellercentral.amazon.com/ap/signin?f=signin");

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/chromium.h"
#include "vorlix/testsupport/https_pages.h"

namespace vorlix::testsupport {

// The switches that send every host name to 127.0.0.1:`port` and accept its
// self-signed certificate.
std::vector<std::string> every_host_at(int port);

class FixtureBrowser {
 public:
  // With a fixture-page server of its own, serving `pages`.
  explicit FixtureBrowser(const std::filesystem::path& pages);
  // At the server listening on 127.0.0.1:`pages_port`.
  explicit FixtureBrowser(int pages_port);
  ~FixtureBrowser();
  FixtureBrowser(const FixtureBrowser&) = delete;
  FixtureBrowser& operator=(const FixtureBrowser&) = delete;

  bool ok() const { return chromium_.ok(); }
  const std::string& error() const { return chromium_.error(); }
  // The browser's binary is not on this machine (a case skips rather than fails).
  bool missing() const;
  Chromium& chromium() { return chromium_; }
  int pages_port() const { return pages_port_; }

  // A new tab at `url`, not waited for; its target id.
  Result<std::string> open_tab(const std::string& url);
  // A new tab showing `url` completely loaded (a new tab's first blank document counts
  // as complete too, so the address is waited for; generous deadline); its page endpoint.
  Result<std::string> open(const std::string& url);
  // Moves the tab behind `ws` to `url` and waits for it as `open` does.
  Status navigate(const std::string& ws, const std::string& url);
  // `expression` evaluated in the page's main world, where its own scripts run.
  Result<json::Json> eval(const std::string& ws, const std::string& expression);
  // Closes every tab opened through `open_tab` or `open`.
  void close_tabs();

 private:
  std::unique_ptr<HttpsPages> own_pages_;
  int pages_port_;
  Chromium chromium_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace vorlix::testsupport
