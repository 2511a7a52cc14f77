#pragma once
// A client of WebKitGTK's WebDriver (WebKitWebDriver) speaking plain W3C calls, for
// tests and benchmarks that drive the real program's window. Every call has a time
// limit: a driver without a display never answers.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/process/command.h"
#include "vorlix/testsupport/eventually.h"

namespace vorlix::testsupport {

// WebKitWebDriver on a free port, in a process group of its own that the programs it
// starts join, with `env` added to its environment (the programs inherit it). The
// object stops the whole group and reaps the driver.
class WebDriverServer {
 public:
  explicit WebDriverServer(const std::vector<std::pair<std::string, std::string>>& env);
  ~WebDriverServer();
  WebDriverServer(const WebDriverServer&) = delete;
  WebDriverServer& operator=(const WebDriverServer&) = delete;

  // Whether it started and answers (waits for it).
  bool ready();
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  int port_ = 0;
  std::optional<process::Child> child_;
  std::string error_;
};

class WebDriver {
 public:
  explicit WebDriver(int port);

  // A raw call; the reply's "value", or the driver's error.
  Result<json::Json> call(const std::string& method, const std::string& path,
                          const std::optional<json::Json>& body = std::nullopt,
                          std::chrono::seconds limit = std::chrono::seconds(60));
  bool answers();

  // Starts `program` with `args` as the session's browser; ends the session (which
  // closes its window).
  // With `insecure_certs`, the window accepts any server certificate (a test cloud's own).
  Status start(const std::string& program, const json::Json& args = json::Json::array(), bool insecure_certs = false);
  void stop();

  Result<json::Json> script(const std::string& body, json::Json args = json::Json::array());
  std::string url();
  std::string path();  // location.pathname
  // The first element matching `css`, or nothing.
  std::optional<std::string> element(const std::string& css);
  // Whether an element matching `css` exists and takes space on the page.
  bool shown(const std::string& css);
  // Empties the input as an edit would (so the page's own state follows), then types.
  Status type(const std::string& css, const std::string& text);
  Status click(const std::string& css);
  // Sends `text` to the element as typed keys, without emptying it first; for a file
  // input, `text` is the path of the file to choose.
  Status send_keys(const std::string& css, const std::string& text);
  // Presses and releases each character of `text` on the focused element, in order
  // (W3C key values: "\uE007" is Enter).
  Status keys(const std::string& text);
  // Fills the app's password sign-in form (shown) and submits it.
  Status password_sign_in(const std::string& company, const std::string& username, const std::string& password);
  // The window as PNG bytes, taken after two frames so the last change is painted.
  Result<std::string> screenshot();

 private:
  std::string base_;
  std::string session_;
};

}  // namespace vorlix::testsupport
