#include "vorlix/process/command.h"

#include <utility>

namespace vorlix::process {

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  env_changes_[std::move(key)] = std::move(value);
  return *this;
}

Command& Command::env_remove(std::string key) {
  env_changes_[std::move(key)] = std::nullopt;
  return *this;
}

Command& Command::env_clear() {
  // Variables set before the clear go too; only later changes reach the child.
  env_clear_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::stdin_(Stdio how) {
  stdin_mode_ = how;
  return *this;
}

Command& Command::stdout_(Stdio how) {
  stdout_mode_ = how;
  output_set_ = true;
  return *this;
}

Command& Command::stderr_(Stdio how) {
  stderr_mode_ = how;
  error_set_ = true;
  return *this;
}

Command& Command::stdout_to(std::filesystem::path file) {
  stdout_file_ = std::move(file);
  output_set_ = true;
  return *this;
}

Command& Command::stderr_to(std::filesystem::path file) {
  stderr_file_ = std::move(file);
  error_set_ = true;
  return *this;
}

Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}

Command& Command::end_with_parent(int signal) {
  parent_death_signal_ = signal;
  return *this;
}

Command command(std::filesystem::path program) {
  Command cmd(std::move(program));
  // Never hand the parent's standard input to a child: a child that reads it would
  // wait on the parent's terminal or pipe instead of seeing end of input.
  cmd.stdin_(Stdio::null);
  return cmd;
}

}  // namespace vorlix::process
