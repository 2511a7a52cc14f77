#pragma once
// A headless chromium for page fixtures: every host name it looks up goes to one
// loopback port, certificate errors are ignored, and it has its own profile directory.
// The DevTools port is the browser's own choice, read from DevToolsActivePort.
// The destructor kills the browser's process group and reaps it.

#include <optional>
#include <string>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::cdp::testing {

class FixtureBrowser {
 public:
  // Starts /usr/bin/chromium with every host mapped to 127.0.0.1:`https_port`.
  explicit FixtureBrowser(int https_port);
  ~FixtureBrowser();
  FixtureBrowser(const FixtureBrowser&) = delete;
  FixtureBrowser& operator=(const FixtureBrowser&) = delete;

  // Empty when the browser answered; the reason otherwise.
  const std::string& error() const { return error_; }
  // ws://127.0.0.1:<port>/devtools/browser/<id>
  const std::string& browser_ws() const { return browser_ws_; }
  // ws://127.0.0.1:<port>/devtools/page/<id>
  std::string page_ws(const std::string& target_id) const;

 private:
  testsupport::TempDir profile_;
  std::optional<process::Child> child_;
  std::string error_;
  int port_ = 0;
  std::string browser_ws_;
};

}  // namespace vorlix::cdp::testing
