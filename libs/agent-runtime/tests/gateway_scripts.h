#pragma once
// Stand-ins for a gateway process in tests: shell scripts started the way the spawn
// starts the gateway ("<interpreter> <dir>/openclaw.mjs gateway", leader of a group of
// its own), each with a child of its own so the whole group is seen to end.

#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/files/files.h"
#include "vorlix/process/command.h"
#include "vorlix/process/listener.h"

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

// The descriptor of this process that listens on 127.0.0.1:<port> (or every address);
// -1 when there is none.
inline int listening_descriptor(std::uint16_t port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      char local[64] = {}, state[8] = {};
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), " %*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3) continue;
      const std::string address(local);
      const auto colon = address.rfind(':');
      if (std::string(state) != "0A" || colon == std::string::npos) continue;
      if (std::stoul(address.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    for (unsigned long inode : inodes) {
      if (target == "socket:[" + std::to_string(inode) + "]") return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// A stand-in gateway process (its own group, "sh <dir>/openclaw.mjs gateway") holding
// the listening socket of a fake this test serves on `port`: to the kernel's tables the
// process is the one listening there, as the real gateway is on its port, while the fake
// in this process answers. Killed (group) and reaped when the object goes.
class ListeningGateway {
 public:
  ListeningGateway(const std::filesystem::path& dir, std::uint16_t port) {
    const int fd = listening_descriptor(port);
    if (fd < 0) return;
    std::filesystem::create_directories(dir);
    const std::string script = (dir / "openclaw.mjs").string();
    std::ofstream(script) << kPoliteGateway;
    const char* argv[] = {"sh", script.c_str(), "gateway", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here. The socket goes to the program as descriptor 3.
      ::setpgid(0, 0);
      if (fd == 3) {
        if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(127);
      } else if (::dup2(fd, 3) != 3) {
        ::_exit(127);
      }
      ::execv("/bin/sh", const_cast<char**>(argv));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline &&
           !(is_gateway_process(pid_) && process::loopback_listener(port, pid_) == process::Listener::held_by_pid)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ListeningGateway() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!reaped_) (void)::waitpid(pid_, nullptr, 0);
  }
  ListeningGateway(const ListeningGateway&) = delete;
  ListeningGateway& operator=(const ListeningGateway&) = delete;

  pid_t pid() const { return pid_; }

  // Still running (not ended, nor ended and reaped by `ends`).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0 || (reaped_ = true, false);
  }
  // Waits (generously) for it to end; reaps it.
  bool ends() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !running();
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace vorlix::agent_runtime::testing
