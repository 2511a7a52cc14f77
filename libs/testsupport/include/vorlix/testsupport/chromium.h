#pragma once
// The one headless chromium every test starts. The binary is VORLIX_BROWSER_PATH when
// set, else Debian's /usr/bin/chromium (whose wrapper script execs the browser, so
// pid() is the browser process). The browser picks its own DevTools port
// (--remote-debugging-port=0) and the constructor waits, with a generous deadline,
// until the browser has written it to <user-data-dir>/DevToolsActivePort. The
// destructor kills the browser's process group and every helper that left it (the
// crash handlers), and reaps them.
//
//   testsupport::Chromium browser({"--load-extension=" + dir});
//   ASSERT_TRUE(browser.ok()) << browser.error();
//   ... browser.base() ...

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::testsupport {

// VORLIX_BROWSER_PATH when set and not empty, else /usr/bin/chromium.
std::filesystem::path chromium_binary();

struct ChromiumOptions {
  // Added after the usual switches (headless, no GPU, no first run, no background
  // traffic, --no-sandbox as root, a fresh profile of its own), e.g. "--load-extension=DIR".
  // Either way the browser UI no test uses (the address bar's popups, each a renderer of
  // its own per window) is off, merged into any --disable-features switch given.
  std::vector<std::string> extra;
  // Instead of the usual switches: a switch list as a launcher built it. It names
  // --user-data-dir=DIR and --remote-debugging-port=0; only what a test machine needs
  // (headless, no GPU, --no-sandbox as root) is added.
  std::optional<std::vector<std::string>> switches;
  // Added to the browser's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

class Chromium {
 public:
  explicit Chromium(ChromiumOptions options = {});
  explicit Chromium(std::vector<std::string> extra) : Chromium(ChromiumOptions{.extra = std::move(extra)}) {}
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool ok() const { return port_ != 0; }
  // Why the browser is not there: "no <binary>" when the binary is missing; when it
  // failed to start, how it ended and the last lines it wrote.
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string base() const;     // "http://127.0.0.1:<port>"
  // ws://127.0.0.1:<port>/devtools/browser/<id>, as the browser wrote it.
  const std::string& browser_ws() const { return browser_ws_; }
  // ws://127.0.0.1:<port>/devtools/page/<id>
  std::string page_ws(const std::string& target_id) const;

  // Polls until the browser process has ended on its own (after Browser.close, say),
  // at most `limit`; true once it has. The destructor still reaps what is left.
  bool wait_for_exit(std::chrono::milliseconds limit);

 private:
  void start(const ChromiumOptions& options);
  void stop();

  TempDir home_;  // the profile, and HOME for what the browser keeps outside it
  std::string marker_;
  std::optional<process::Child> child_;
  int port_ = 0;
  std::string browser_ws_;
  std::string error_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

// An executable script in `dir` that starts `chromium_binary()` (as it is when first
// called) headless with the caller's arguments, as the app's launcher would start its
// browser on a test machine (no GPU, --no-sandbox as root), without the browser UI no
// test uses (the address bar's popups, merged into any --disable-features the caller
// passes), as Chromium starts its browser too. Point VORLIX_BROWSER_PATH at it to have
// the app's launches start it.
std::filesystem::path headless_wrapper(const std::filesystem::path& dir);

}  // namespace vorlix::testsupport
