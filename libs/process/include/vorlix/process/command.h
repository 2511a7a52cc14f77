#pragma once
// Preparing and starting child processes.
//
// `command(program)` gives an unstarted Command whose standard input is the null
// device; everything else is left at the defaults (no arguments, the parent's
// environment and working directory, no new process group, output inherited).
// A bare program name is looked up on PATH when the child starts.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/runtime/time_limit.h"

namespace vorlix::process {

enum class Stdio { inherit, null, piped };

struct Output {
  int exit_code = -1;        // -1 when ended by a signal
  std::optional<int> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return exit_code == 0; }
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes pipe ends; never kills or reaps

  pid_t pid() const { return pid_; }
  // File descriptors of piped streams (-1 when not piped); the Child owns them.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Hands the read end of a piped stderr to the caller, who closes it (-1 when not
  // piped or already taken): for a reader that outlives this handle or runs apart from it.
  int take_stderr();

  // Waits for the child to end; the exit code, or -1 with the signal when killed.
  Result<Output> wait();
  // Non-blocking: an Output once the child has ended, nullopt while it runs.
  Result<std::optional<Output>> try_wait();
  // Sends a signal to the child (or to its process group with `group`).
  Status kill(int signal, bool group = false);

 private:
  friend class Command;
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // the wait status once reaped, so a second wait answers the same
};

class Command {
 public:
  explicit Command(std::filesystem::path program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& env(std::string key, std::string value);
  Command& env_remove(std::string key);
  Command& env_clear();
  Command& current_dir(std::filesystem::path dir);
  Command& stdin_(Stdio how);
  Command& stdout_(Stdio how);
  Command& stderr_(Stdio how);
  // The stream goes to the end of this file (created when missing), instead of the
  // Stdio setting; a file that cannot be opened fails the start.
  Command& stdout_to(std::filesystem::path file);
  Command& stderr_to(std::filesystem::path file);
  // Starts the child as leader of a new process group (its pgid is its pid).
  Command& new_process_group(bool on = true);
  // The child gets `signal` when this process ends, however it ends (SIGKILL included),
  // so a helper it started cannot outlive it. The system ties this to the thread that
  // starts the child: start such a child from a thread that lives as long as the process
  // (the run time's pools). A child whose parent is already gone when it would run the
  // program ends without running it.
  Command& end_with_parent(int signal = SIGTERM);

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  Stdio stdin_mode() const { return stdin_mode_; }

  // Starts the child. A program that cannot be started fails here, with the
  // system's text ("No such file or directory").
  Result<Child> spawn() const;
  // Starts the child with stdout and stderr piped (unless set otherwise), reads both
  // to the end and waits for it. Blocks the calling thread: for tools and tests, not the
  // run time (that is `run_captured`). A stream that says more than `max_output` bytes,
  // or a child still running at `limit`, is killed (with its group when it leads one)
  // and the call fails.
  Result<Output> output(std::size_t max_output, runtime::TimeLimit limit) const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::map<std::string, std::optional<std::string>> env_changes_;
  bool env_clear_ = false;
  std::optional<std::filesystem::path> cwd_;
  // Named apart from the stdin_()/stdout_()/stderr_() setters, which a member may not share a name with.
  Stdio stdin_mode_ = Stdio::inherit, stdout_mode_ = Stdio::inherit, stderr_mode_ = Stdio::inherit;
  bool output_set_ = false, error_set_ = false;
  bool new_group_ = false;
  int parent_death_signal_ = 0;
  std::optional<std::filesystem::path> stdout_file_, stderr_file_;
};

// The one place a child process is prepared: standard input on the null device.
Command command(std::filesystem::path program);

}  // namespace vorlix::process
