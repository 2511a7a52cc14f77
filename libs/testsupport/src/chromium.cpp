#include "vorlix/testsupport/chromium.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vorlix::testsupport {
namespace {

// A fresh profile on a loaded two-core machine can take several seconds.
constexpr auto kStartDeadline = std::chrono::seconds(45);
constexpr int kStartTries = 3;

// Whether GET /json/version on the port names a browser endpoint: the DevTools
// server is up and it is a browser's.
bool devtools_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.1: the DevTools server does not answer 1.0, and keeps the connection open.
    const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      while (reply.find("/devtools/browser/") == std::string::npos &&
             (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  return reply.find("/devtools/browser/") != std::string::npos;
}

}  // namespace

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

Chromium::Chromium(std::vector<std::string> extra) {
  // Another process may take the chosen port before the browser binds it: try again
  // with a new one.
  for (int attempt = 0; attempt < kStartTries && !ok(); ++attempt) {
    if (start(free_port(), extra)) return;
    stop();
  }
}

Chromium::~Chromium() { stop(); }

std::string Chromium::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Chromium::base() const { return "http://" + address(); }

bool Chromium::start(int port, const std::vector<std::string>& extra) {
  const auto profile = profile_.path() / ("profile-" + std::to_string(port));
  std::vector<std::string> args = {"--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-port=" + std::to_string(port),
                                   "--user-data-dir=" + profile.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("about:blank");
  auto child = process::command("/usr/bin/chromium")
                   .args(args)
                   .stdout_(process::Stdio::null)
                   .stderr_(process::Stdio::null)
                   .new_process_group()
                   .spawn();
  if (!child) {
    error_ = "chromium did not start: " + child.error().message;
    return false;
  }
  child_.emplace(std::move(*child));

  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ended = child_->try_wait(); !ended || *ended) {
      error_ = "chromium ended before its DevTools server listened";
      return false;
    }
    if (devtools_answers(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "chromium did not open its DevTools port in time";
  return false;
}

void Chromium::stop() {
  port_ = 0;
  if (!child_) return;
  // The whole group: renderers and helpers go with the browser.
  (void)child_->kill(SIGKILL, true);
  (void)child_->wait();
  child_.reset();
}

}  // namespace vorlix::testsupport
