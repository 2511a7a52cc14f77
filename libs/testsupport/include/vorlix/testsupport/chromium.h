#pragma once
// A headless chromium of the test's own: Debian's /usr/bin/chromium on a free
// DevTools port with a fresh profile directory, waited for until its DevTools server
// listens, then killed (with every process it started) and reaped by the destructor.
// The wrapper script execs the browser, so pid() is the browser process.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::testsupport {

class Chromium {
 public:
  // `extra` is added to the usual switches (e.g. "--load-extension=DIR").
  explicit Chromium(std::vector<std::string> extra = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::string base() const;     // "http://127.0.0.1:<port>"

 private:
  bool start(int port, const std::vector<std::string>& extra);
  void stop();

  TempDir profile_;
  std::optional<process::Child> child_;
  int port_ = 0;
  std::string error_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

}  // namespace vorlix::testsupport
