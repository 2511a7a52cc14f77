#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, set as
// DISPLAY for the life of the object, then stopped and reaped.

#include <optional>
#include <string>

#include "vorlix/process/command.h"

namespace vorlix::testsupport {

class Xvfb {
 public:
  // Starts the server with one screen of `screen` (WIDTHxHEIGHTxDEPTH); ok() tells
  // whether it answered.
  explicit Xvfb(std::string screen = "1920x1080x24");
  ~Xvfb();  // stops and reaps it, restores DISPLAY
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<process::Child> server_;
  std::string display_;  // ":N"
  std::string error_;
  std::optional<std::string> old_display_;
};

}  // namespace vorlix::testsupport
