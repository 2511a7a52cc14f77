// Peak memory of the IMAP client against a server that floods it: one line without end,
// or a literal announced at 1 GiB and sent in full. Each case runs in a process of its
// own so that its peak (getrusage's maximum resident size) is its own.
//
//   imap_caps_memory line|literal|small     (small: a 1 KiB literal, the baseline)

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vorlix/mail_pull/imap.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using namespace vorlix;

// Accepts one client, reads its first command and answers it as `mode` says, until the
// client goes away.
void flood(int listener, bool endless_line, std::uint64_t size) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const std::string greeting = "* OK flood ready\r\n";
  (void)::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  std::string command;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') command += c;
  const std::string tag = command.substr(0, command.find(' '));
  const std::string chunk(1 << 16, endless_line ? 'x' : 'y');
  if (endless_line) {
    const std::string head = "* OK ";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  } else {
    const std::uint64_t kSize = size;
    const std::string head = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(kSize) + "}\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::uint64_t sent = 0;
    while (sent < kSize) {
      const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    const std::string end = ")\r\n" + tag + " OK done\r\n";
    (void)::send(fd, end.data(), end.size(), MSG_NOSIGNAL);
    while (::recv(fd, &c, 1, 0) == 1) {
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "line";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return 1;
  socklen_t size = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  std::thread server(flood, listener, mode == "line", mode == "small" ? std::uint64_t{1024} : std::uint64_t{1} << 30);

  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto stream = co_await mail_pull::MailStream::connect("127.0.0.1", ntohs(addr.sin_port), std::nullopt);
    if (!stream) {
      outcome = "connect failed: " + stream.error().text;
      co_return;
    }
    mail_pull::ImapClient imap(std::move(*stream));
    auto fetched = co_await imap.uid_fetch_body(1);
    outcome = fetched ? "fetched (not refused)" : "refused: " + fetched.error().text;
  }, boost::asio::detached);
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: %s\n  %.2f s, peak resident %.1f MiB (caps: line %zu MiB, message %llu MiB)\n", mode.c_str(),
              outcome.c_str(), seconds, usage.ru_maxrss / 1024.0, mail_pull::ImapCaps{}.line >> 20,
              static_cast<unsigned long long>(mail_pull::ImapCaps{}.message >> 20));
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  return 0;
}
