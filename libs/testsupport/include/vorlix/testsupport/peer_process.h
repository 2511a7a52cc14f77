#pragma once
// A helper program of a test, run as a second process that talks over its standard
// input and output line by line. Killed and reaped when the object goes, whatever
// the test did.

#include <optional>
#include <string>
#include <vector>

#include "vorlix/process/command.h"

namespace vorlix::testsupport {

class PeerProcess {
 public:
  PeerProcess(const std::string& program, std::vector<std::string> args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Empty when the program started; else why it did not.
  const std::string& error() const { return error_; }
  // Its process id; -1 when it did not start.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // The next output line (without its newline), or nothing at the end of output.
  std::optional<std::string> line();
  // Writes the text to the peer's input; false when it could not be written whole.
  bool say(const std::string& text);
  void close_input();
  // Waits for the peer to end; its exit code, -1 when it could not be had.
  int wait();

 private:
  std::optional<process::Child> child_;
  std::string error_;
};

}  // namespace vorlix::testsupport
