#pragma once
// Stand-ins for a gateway process in tests: shell scripts started the way the spawn
// starts the gateway ("<interpreter> <dir>/openclaw.mjs gateway", leader of a group of
// its own), each with a child of its own so the whole group is seen to end.

#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "vorlix/files/files.h"
#include "vorlix/process/command.h"

namespace vorlix::agent_runtime::testing {

// Ends on SIGTERM, with its child.
inline constexpr char kPoliteGateway[] = "sleep 1000 &\nwait\n";
// Ignores SIGTERM, and so does its child.
inline constexpr char kStubbornGateway[] = "trap '' TERM\nsleep 1000 &\nwhile :; do wait; sleep 1; done\n";

// A started script; killed (group) and reaped when the object goes, whatever the test did.
class ScriptProcess {
 public:
  ScriptProcess(const std::filesystem::path& dir, const std::string& body, const std::string& file_name = "openclaw.mjs",
                const std::string& first_arg = "gateway") {
    std::filesystem::create_directories(dir);
    const auto script = dir / file_name;
    std::ofstream(script) << body;
    // The child writes its pid once it runs, so a test never races the shell's start.
    const auto ready = dir / (file_name + ".ready");
    auto started = process::command("/bin/sh")
                       .arg("-c")
                       .arg("echo $$ > '" + ready.string() + "'; exec /bin/sh \"$0\" \"$1\"")
                       .arg(script.string())
                       .arg(first_arg)
                       .new_process_group()
                       .spawn();
    if (started) {
      child_.emplace(std::move(*started));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // The script runs once its own child is in the group.
      while (std::chrono::steady_clock::now() < deadline && group_size() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~ScriptProcess() {
    if (!child_) return;
    ::kill(-child_->pid(), SIGKILL);
    (void)child_->wait();
  }
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Processes of its group that are not zombies.
  int group_size() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Any process may end mid-read: its entry then reads as nothing.
      const std::string text = files::read_all(entry.path() / "stat").value_or("");
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (std::sscanf(text.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
      if (pgrp == pid() && state != 'Z') ++n;
    }
    return n;
  }

  // Waits (generously) until nothing of the group runs; reaps the leader.
  bool group_ends() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_) (void)child_->try_wait();
      if (group_size() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::optional<process::Child> child_;
};

}  // namespace vorlix::agent_runtime::testing
