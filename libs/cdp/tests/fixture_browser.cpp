#include "fixture_browser.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlix::cdp::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Processes whose parent is this one, read from /proc.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != ::getpid()) continue;
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec == std::errc{}) children.push_back(pid);
  }
  return children;
}

}  // namespace

FixtureBrowser::FixtureBrowser(int https_port) {
  if (::access(kChromium, X_OK) != 0) {
    error_ = std::string("no ") + kChromium;
    return;
  }
  // Helpers that leave the browser's process group (the crash handler) and the
  // browser's own children are handed to this process when their parent dies, so
  // the destructor can stop and reap every one of them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto command = process::command(kChromium);
  command
      .args({
          "--headless=new",
          "--no-sandbox",
          "--disable-gpu",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--remote-debugging-port=0",
          "--user-data-dir=" + profile_.path().string(),
          "--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(https_port),
          "--ignore-certificate-errors",
          "about:blank",
      })
      .stdout_(process::Stdio::null)
      .stderr_(process::Stdio::null)
      .new_process_group();
  auto child = command.spawn();
  if (!child) {
    error_ = child.error().message;
    return;
  }
  child_ = std::move(*child);

  // The browser writes its port and browser path once it listens; the machines here
  // are shared, so the deadline is generous.
  const auto active_port = profile_.path() / "DevToolsActivePort";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ended = child_->try_wait();
    if (!ended || ended->has_value()) {
      error_ = "chromium ended before it listened";
      return;
    }
    std::ifstream in(active_port);
    std::string port_line, path_line;
    if (in && std::getline(in, port_line) && std::getline(in, path_line) && !port_line.empty() &&
        path_line.starts_with("/devtools/browser/") &&
        path_line.size() == std::string_view("/devtools/browser/").size() + 36) {
      port_ = std::stoi(port_line);
      browser_ws_ = "ws://127.0.0.1:" + port_line + path_line;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  error_ = "chromium did not listen within 60 s";
}

FixtureBrowser::~FixtureBrowser() {
  if (!child_) return;
  (void)child_->kill(SIGKILL, true);
  (void)child_->wait();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto left = children_of_this_process(); !left.empty(); left = children_of_this_process()) {
    for (pid_t pid : left) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
}

std::string FixtureBrowser::page_ws(const std::string& target_id) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + target_id;
}

}  // namespace vorlix::cdp::testing
