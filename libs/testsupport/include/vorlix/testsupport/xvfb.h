#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, set as
// DISPLAY for the life of the object, then stopped and reaped.
//
// The display is this test's alone: only clients holding its cookie (XAUTHORITY, set
// beside DISPLAY and inherited by the test's children) may connect, and a stranger that
// reaches the number (a program told ":0", a client of an earlier server with the same
// number) is refused without ending it. It ends with the object, or with the test
// process if that dies first.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vorlix/process/command.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::testsupport {

class Xvfb {
 public:
  // Starts the server with one screen of `screen` (WIDTHxHEIGHTxDEPTH); ok() tells
  // whether it answered.
  explicit Xvfb(std::string screen = "1920x1080x24");
  ~Xvfb();  // stops and reaps it, restores DISPLAY and XAUTHORITY
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  // The file holding the display's cookie, as XAUTHORITY names it.
  std::filesystem::path authority() const { return files_ / "xauthority"; }
  pid_t pid() const { return server_ ? server_->pid() : 0; }

 private:
  TempDir files_;
  std::optional<process::Child> server_;
  std::string display_;  // ":N"
  std::string error_;
  std::optional<std::string> old_display_;
  std::optional<std::string> old_authority_;
};

// The X server of the whole test process, for every test that runs the shell (the app's
// window) inside the test process itself. GTK opens a display once per process, at the
// first start of the shell, and keeps it: a server started for a later test is never
// used, and once the first one has stopped, GTK's next request to it ends the process
// with status 1. So the tests of one process share this server: started at the first
// call with `screen`, kept until the process ends. Gives its display name (":N"), or why
// there is none: it did not start, or a test asks for another screen than the one the
// process already has (such a case needs a process of its own, as CTest gives it).
std::expected<std::string, std::string> process_display(const std::string& screen = "1920x1080x24");

}  // namespace vorlix::testsupport
