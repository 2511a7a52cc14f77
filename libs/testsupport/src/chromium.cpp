#include "vorlix/testsupport/chromium.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "vorlix/http/client.h"
#include "vorlix/json/json.h"

namespace vorlix::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh profile on a loaded two-core machine can take many seconds.
constexpr auto kBrowserStartDeadline = 60s;
constexpr auto kReapDeadline = 30s;
// One request of the wait for the DevTools HTTP server; a later one follows a failure.
constexpr auto kListingLimit = 10s;
// Set in the browser's environment; helpers that leave its process group inherit it.
constexpr std::string_view kMarkerName = "VORLIX_TEST_BROWSER";
constexpr std::string_view kBrowserPath = "/devtools/browser/";
// The browser's standard output and error, in its home.
constexpr char kOutputFile[] = "chromium-output.log";
constexpr std::size_t kUuidSize = 36;
// How much of the browser's own output a start failure shows.
constexpr std::size_t kOutputTailLines = 20;
constexpr std::size_t kOutputTailBytes = 4096;
// The browser's own address-bar popups are web pages that every new window preloads in a
// renderer of its own: about two seconds of processor time per window, for a popup no
// test opens. A test browser runs without them.
constexpr std::string_view kDisableFeatures = "--disable-features=";
constexpr std::string_view kUnusedBrowserUi = "WebUIOmniboxPopup,WebUIOmniboxAimPopup";

// `switches` with the unused browser UI added to each --disable-features switch (the
// browser reads only the last one), or to one of its own when there is none.
void disable_unused_browser_ui(std::vector<std::string>& switches) {
  bool merged = false;
  for (auto& s : switches) {
    if (!s.starts_with(kDisableFeatures)) continue;
    if (s.size() > kDisableFeatures.size()) s += ',';
    s += kUnusedBrowserUi;
    merged = true;
  }
  if (!merged) switches.push_back(std::string(kDisableFeatures) + std::string(kUnusedBrowserUi));
}

std::optional<fs::path> user_data_dir_of(const std::vector<std::string>& switches) {
  constexpr std::string_view kSwitch = "--user-data-dir=";
  for (const auto& s : switches) {
    if (s.starts_with(kSwitch)) return fs::path(s.substr(kSwitch.size()));
  }
  return std::nullopt;
}

// The port and browser path once the browser has written both in full (the file is
// not written atomically, so a half-written one is read again later).
std::optional<std::pair<int, std::string>> active_port(const fs::path& file) {
  std::ifstream in(file);
  std::string port_line, path_line;
  if (!in || !std::getline(in, port_line) || !std::getline(in, path_line)) return std::nullopt;
  int port = 0;
  const auto [end, ec] = std::from_chars(port_line.data(), port_line.data() + port_line.size(), port);
  if (ec != std::errc() || end != port_line.data() + port_line.size() || port <= 0 || port > 65535) {
    return std::nullopt;
  }
  if (!path_line.starts_with(kBrowserPath) || path_line.size() != kBrowserPath.size() + kUuidSize) return std::nullopt;
  return std::pair{port, path_line};
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  bool zombie = false;
  unsigned long long started = 0;  // clock ticks after boot
};

// Now, in the clock ticks after boot that /proc/<pid>/stat gives a process's start in.
unsigned long long ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * per_second +
         static_cast<unsigned long long>(now.tv_nsec) * per_second / 1'000'000'000ULL;
}

// Every process of the machine, from /proc.
std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const auto name = entry.path().filename().string();
    ProcessEntry process;
    if (std::from_chars(name.data(), name.data() + name.size(), process.pid).ec != std::errc{}) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    if (!(rest >> state >> process.parent >> process.group)) continue;
    process.zombie = state == "Z" || state == "X";
    // Fields 6 to 21 lie between the group and the start time (field 22).
    std::string skipped;
    for (int field = 6; field <= 21 && rest >> skipped; ++field) {
    }
    rest >> process.started;
    out.push_back(process);
  }
  return out;
}

// Whether the process's environment holds exactly `entry` ("NAME=value").
bool environment_has(pid_t pid, const std::string& entry) {
  // Read through the stream (never a buffer iterator, whose read error on a process that
  // ends meanwhile would escape as an exception): a process gone mid-read has no entry.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string variable;
  while (std::getline(in, variable, '\0')) {
    if (variable == entry) return true;
  }
  return false;
}

// The last lines the browser wrote (its output file's tail), for a start failure's text.
std::string output_tail(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() > kOutputTailBytes) all.erase(0, all.size() - kOutputTailBytes);
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
  // `begin` is where the last kOutputTailLines lines start; `end` the newline before it.
  std::size_t begin = 0, end = all.size();
  for (std::size_t lines = 0; lines < kOutputTailLines && end > 0; ++lines) {
    end = all.rfind('\n', end - 1);
    begin = end == std::string::npos ? 0 : end + 1;
    if (end == std::string::npos) break;
  }
  return all.substr(begin);
}

// "exit code 1", "signal 9 (Killed)".
std::string describe_end(const process::Output& ended) {
  if (ended.signal) return "signal " + std::to_string(*ended.signal) + " (" + ::strsignal(*ended.signal) + ")";
  return "exit code " + std::to_string(ended.exit_code);
}

// Whether the DevTools HTTP server at `base` lists a page target.
bool lists_a_page(const std::string& base) {
  http::Request request{.url = base + "/json/list", .timeout = kListingLimit, .max_body = http::BodyCap{8 << 20}};
  request.proxy = http::Proxy::off;
  auto reply = http::send(request);
  if (!reply || !reply->ok()) return false;
  auto targets = json::parse(reply->body);
  if (!targets || !targets->is_array()) return false;
  for (const auto& target : *targets) {
    if (target.is_object() && target.value("type", "") == "page") return true;
  }
  return false;
}

}  // namespace

fs::path chromium_binary() {
  const char* path = std::getenv("VORLIX_BROWSER_PATH");
  return path && *path ? fs::path(path) : fs::path("/usr/bin/chromium");
}

fs::path headless_wrapper(const fs::path& dir) {
  // The real binary, read before any test points VORLIX_BROWSER_PATH at a wrapper.
  static const fs::path real = chromium_binary();
  const fs::path script = dir / "chromium";
  // The caller's arguments pass through in order; its --disable-features switches gain
  // the unused browser UI, as disable_unused_browser_ui() does.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "ui=" << kUnusedBrowserUi << "\nmerged=\n"
                        << "for arg; do\n"
                        << "  shift\n"
                        << "  case $arg in\n"
                        << "    --disable-features=) arg=\"$arg$ui\"; merged=1 ;;\n"
                        << "    --disable-features=*) arg=\"$arg,$ui\"; merged=1 ;;\n"
                        << "  esac\n"
                        << "  set -- \"$@\" \"$arg\"\n"
                        << "done\n"
                        << "[ -n \"$merged\" ] || set -- \"--disable-features=$ui\" \"$@\"\n"
                        << "exec '" << real.string() << "' --headless=new --disable-gpu"
                        << (::geteuid() == 0 ? " --no-sandbox" : "") << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

Chromium::Chromium(ChromiumOptions options) {
  start(options);
  if (!ok()) stop();
}

Chromium::~Chromium() { stop(); }

std::string Chromium::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Chromium::base() const { return "http://" + address(); }

std::string Chromium::page_ws(const std::string& target_id) const {
  return "ws://" + address() + "/devtools/page/" + target_id;
}

bool Chromium::wait_for_exit(std::chrono::milliseconds limit) {
  if (!child_) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto ended = child_->try_wait(); !ended || *ended) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void Chromium::start(const ChromiumOptions& options) {
  const fs::path binary = chromium_binary();
  if (::access(binary.c_str(), X_OK) != 0) {
    error_ = "no " + binary.string();
    return;
  }
  std::vector<std::string> args;
  fs::path user_data_dir = home_ / "profile";
  if (options.switches) {
    auto named = user_data_dir_of(*options.switches);
    if (!named) {
      error_ = "the browser's switches name no --user-data-dir";
      return;
    }
    user_data_dir = *named;
    args = *options.switches;
    args.insert(args.end(), {"--headless=new", "--disable-gpu"});
  } else {
    args = {"--headless=new",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--remote-debugging-port=0",
            "--user-data-dir=" + user_data_dir.string()};
  }
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  if (!options.switches) args.insert(args.end(), options.extra.begin(), options.extra.end());
  disable_unused_browser_ui(args);
  if (!options.switches) args.push_back("about:blank");
  const fs::path port_file = user_data_dir / "DevToolsActivePort";
  std::error_code ignored;
  fs::remove(port_file, ignored);  // one left by an earlier browser of the same directory

  // Helpers that leave the browser's process group (the crash handlers) and the
  // browser's own children come to this process when their parents die, so that
  // stop() can reap every one of them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  marker_ = std::string(kMarkerName) + "=" + home_.path().string();
  auto command = process::command(binary);
  command.args(args)
      .env(std::string(kMarkerName), home_.path().string())
      .env("HOME", home_.path().string())
      .env("XDG_CONFIG_HOME", (home_ / ".config").string())
      .env("XDG_CACHE_HOME", (home_ / ".cache").string())
      .stdout_to(home_ / kOutputFile)
      .stderr_to(home_ / kOutputFile)
      .new_process_group();
  for (const auto& [name, value] : options.env) command.env(name, value);
  auto child = command.spawn();
  if (!child) {
    error_ = "chromium did not start: " + child.error().message;
    return;
  }
  child_.emplace(std::move(*child));

  // Why a start failed, with what the browser said last.
  const auto failed = [&](std::string what, const Result<std::optional<process::Output>>* ended = nullptr) {
    if (ended && *ended && **ended) what += " (" + describe_end(***ended) + ")";
    const auto tail = output_tail(home_ / kOutputFile);
    what += tail.empty() ? std::string("; it wrote nothing") : "; its last output:\n" + tail;
    error_ = std::move(what);
  };
  const auto deadline = std::chrono::steady_clock::now() + kBrowserStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = child_->try_wait(); !ended || *ended) {
      failed("chromium ended before its DevTools server listened", &ended);
      return;
    }
    if (auto written = active_port(port_file)) {
      port_ = written->first;
      browser_ws_ = "ws://" + address() + written->second;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!port_) {
    failed("chromium did not write its DevTools port within 60 s");
    return;
  }
  // The port is written before the first page exists; on a loaded machine the page and
  // the server's answers may take seconds more, and a test's first request would meet
  // the product's short limits on DevTools requests.
  while (!lists_a_page(base())) {
    if (auto ended = child_->try_wait(); !ended || *ended) {
      port_ = 0;
      failed("chromium ended before its DevTools server listed a page", &ended);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      port_ = 0;
      failed("chromium's DevTools server listed no page within 60 s");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void Chromium::stop() {
  port_ = 0;
  if (!child_) return;
  const pid_t group = child_->pid();
  // The helpers that left the browser's group (the crash handlers) are known by the
  // marker only while they live, and they end on their own once the browser is gone:
  // note them first. The group's members are noted too, and only they are taken for it
  // later: once the last of them is gone, the group's number may be handed to an
  // unrelated process leading a group of its own.
  std::set<pid_t> helpers;
  std::set<pid_t> members;
  for (const auto& process : processes()) {
    if (!process.zombie && environment_has(process.pid, marker_)) helpers.insert(process.pid);
    if (process.group == group) members.insert(process.pid);
  }
  (void)child_->kill(SIGKILL, true);
  for (pid_t pid : helpers) ::kill(pid, SIGKILL);
  (void)child_->wait();
  child_.reset();
  // Until the leader was reaped its number could name no other group: a process of the
  // group that started before then is the browser's, also one forked after the first look.
  const auto reaped = ticks_since_boot();

  // What is left: the group's members and helpers on their way out.
  const auto deadline = std::chrono::steady_clock::now() + kReapDeadline;
  for (;;) {
    std::set<pid_t> seen;
    for (const auto& process : processes()) {
      if (!process.zombie && environment_has(process.pid, marker_)) helpers.insert(process.pid);
      const bool member =
          process.group == group && (members.contains(process.pid) || (process.started && process.started <= reaped));
      if (!member && !helpers.contains(process.pid)) continue;
      seen.insert(process.pid);
      if (!process.zombie) ::kill(process.pid, SIGKILL);
      if (process.parent == ::getpid()) ::waitpid(process.pid, nullptr, WNOHANG);
    }
    // A pid that is gone may be handed to an unrelated process later.
    std::erase_if(helpers, [&](pid_t pid) { return !seen.contains(pid); });
    std::erase_if(members, [&](pid_t pid) { return !seen.contains(pid); });
    if (seen.empty() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vorlix::testsupport
