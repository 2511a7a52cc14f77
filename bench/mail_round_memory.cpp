// Peak memory of one mailbox's pull of large messages: an IMAP server that serves
// `count` messages of `size` MiB, each filled with one byte, and a cloud that reads every
// ingest and keeps nothing, both on loopback in this process and holding no message
// themselves, so the peak (getrusage's maximum resident size) is the pull's own.
//
//   mail_round_memory [count=20] [size MiB=60] [fill byte, hex=61]     (ff: not UTF-8)

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorlix/mail_pull/process_lease.h"

namespace {

using namespace vorlix;

// Binds to port 0, as the zeroed address leaves it, so the system picks a free port; getsockname
// then tells which one, and the caller gets it through `port`.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::exit(1);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

// One send may take only part of the text, so this loops until all of it is handed over.
// MSG_NOSIGNAL turns a closed peer into an error return, where a SIGPIPE would end the whole
// process.
bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one byte at a time so that nothing past the newline is consumed: serve_cloud reads the
// request body from the same socket right after the headers. An end or error before a newline
// returns false, even when part of a line has arrived.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line += c;
  }
  return false;
}

struct Mailbox {
  int count;
  std::uint64_t size;
  char fill;
  // Guards `seen`, since each connection is served on a thread of its own and main reads the set
  // at the end.
  std::mutex mutex;
  std::set<int> seen;
};

// The message's bytes are made as they are sent: the server holds none of them.
void serve_imap(int fd, Mailbox& box) {
  send_all(fd, "* OK ready\r\n");
  std::string line;
  while (read_line(fd, line)) {
    // A line such as "a1 UID FETCH 3" splits into the tag "a1", which the closing answer must
    // repeat, and the command "UID FETCH 3".
    const auto space = line.find(' ');
    const std::string tag = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    if (rest.starts_with("CAPABILITY")) {
      send_all(fd, "* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
    } else if (rest.starts_with("LOGIN") || rest.starts_with("SELECT")) {
      send_all(fd, "* OK [UIDVALIDITY 1] ok\r\n" + tag + " OK done\r\n");
    } else if (rest.starts_with("UID SEARCH")) {
      std::string answer = "* SEARCH";
      std::lock_guard lock(box.mutex);
      for (int uid = 1; uid <= box.count; ++uid) {
        if (!box.seen.contains(uid)) answer += " " + std::to_string(uid);
      }
      send_all(fd, answer + "\r\n" + tag + " OK done\r\n");
    } else if (rest.starts_with("UID FETCH")) {
      // "UID FETCH " is 10 characters, so atoi starts at the UID and stops at the first character
      // that is not a digit.
      const int uid = std::atoi(rest.c_str() + 10);
      const std::string head = "Subject: message " + std::to_string(uid) + "\r\nMessage-ID: <m" + std::to_string(uid) +
                               "@x>\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n\r\n";
      // The number in braces is the literal's exact length, header block plus body. The client
      // takes that many bytes as the message, so it must match what is sent before the closing
      // parenthesis.
      send_all(fd, "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
                       std::to_string(head.size() + box.size) + "}\r\n" + head);
      const std::string chunk(1 << 16, box.fill);
      // The size is a whole number of MiB, so 60 MiB goes out as 960 chunks of 64 KiB.
      for (std::uint64_t sent = 0; sent < box.size; sent += chunk.size()) {
        send_all(fd, chunk.substr(0, std::min<std::uint64_t>(chunk.size(), box.size - sent)));
      }
      send_all(fd, ")\r\n" + tag + " OK done\r\n");
    } else if (rest.starts_with("UID STORE")) {
      // For "UID STORE 4,7 +FLAGS" the space after the set is at 13, so 3 characters, "4,7", are
      // cut out. The loop below then inserts 4 and 7. The flags themselves are not looked at.
      std::string set = rest.substr(10, rest.find(' ', 10) - 10);
      std::lock_guard lock(box.mutex);
      for (std::size_t at = 0; at < set.size();) {
        box.seen.insert(std::atoi(set.c_str() + at));
        const auto comma = set.find(',', at);
        at = comma == std::string::npos ? set.size() : comma + 1;
      }
      send_all(fd, tag + " OK done\r\n");
    } else if (rest.starts_with("LOGOUT")) {
      send_all(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
      break;
    } else {
      send_all(fd, tag + " BAD what\r\n");
    }
  }
  ::close(fd);
}

// Reads each request and its body into a small buffer it reuses, and answers 200.
void serve_cloud(int fd, std::atomic<int>& ingests) {
  std::string line;
  std::vector<char> sink(1 << 16);
  for (;;) {
    if (!read_line(fd, line)) break;
    // Taken now because the header loop reuses `line` and overwrites the request line.
    const bool ingest = line.find("/ingest") != std::string::npos;
    std::uint64_t length = 0;
    bool expect = false;
    while (read_line(fd, line) && !line.empty()) {
      // Both spellings of the name with its colon are 15 characters; strtoull skips the space that
      // follows.
      if (line.starts_with("Content-Length:") || line.starts_with("content-length:")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
      if (line.starts_with("Expect:") || line.starts_with("expect:")) expect = true;
    }
    // A client that sent Expect may hold its body back until this interim answer arrives.
    if (expect) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (length > 0) {
      // Never asks for more than the body has left, so the next request on a kept connection stays
      // in the socket.
      const auto n = ::recv(fd, sink.data(), std::min<std::uint64_t>(sink.size(), length), 0);
      if (n <= 0) break;
      length -= static_cast<std::uint64_t>(n);
    }
    if (ingest) ++ingests;
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}")) break;
  }
  ::close(fd);
}

// Returns at once. Each accepted connection gets its own thread with a copy of `serve`, but what
// `serve` captures by reference must outlive those threads.
void accept_each(int listener, auto serve) {
  std::thread([listener, serve] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(serve, fd).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
  const char fill = static_cast<char>(argc > 3 ? std::strtoul(argv[3], nullptr, 16) : 0x61);
  // The shift turns MiB into bytes: 60 becomes 62,914,560.
  Mailbox box{count, mib << 20, fill, {}, {}};
  std::atomic<int> ingests{0};
  std::uint16_t imap_port = 0, cloud_port = 0;
  const int imap = listen_loopback(imap_port);
  const int cloud = listen_loopback(cloud_port);
  accept_each(imap, [&box](int fd) { serve_imap(fd, box); });
  accept_each(cloud, [&ingests](int fd) { serve_cloud(fd, ingests); });

  mail_pull::MailboxLease lease;
  lease.lease_id = "lease-1";
  lease.binding_id = "binding-1";
  lease.owner_kind = "shop";
  lease.owner_id = "owner-1";
  lease.mailbox_address = "box@x.com";
  lease.username = "user";
  lease.password = "pass";
  lease.imap_host = "127.0.0.1";
  lease.imap_port = imap_port;
  const mail_pull::IngestClient client(mail_pull::CloudAccess{
      cloud_client::Endpoint("http://127.0.0.1:" + std::to_string(cloud_port) + "/api/v1"), "token-1"});

  const auto start = std::chrono::steady_clock::now();
  // Stays "none" if the pull ends with an error.
  std::string status = "none";
  boost::asio::io_context io;
  // Only queues the coroutine; it runs inside io.run(), which returns once no work is left, so the
  // time measured covers the whole pull.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto pulling = mail_pull::process_lease(client, lease, std::make_shared<std::atomic<bool>>(false),
                                                mail_pull::PullSettings{}, std::make_shared<mail_pull::FailureBook>());
        auto pulled = co_await std::move(pulling);
        if (pulled) status = std::string(*pulled);
      },
      boost::asio::detached);
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Linux gives ru_maxrss in KiB, hence the division by 1024 below.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Serving threads may still be running here.
  std::lock_guard lock(box.mutex);
  std::printf("%d messages of %llu MiB filled with 0x%02x: status %s, %d ingested, %zu marked seen\n"
              "  %.1f s, peak resident %.1f MiB\n",
              count, static_cast<unsigned long long>(mib), static_cast<unsigned char>(fill), status.c_str(),
              ingests.load(), box.seen.size(), seconds, usage.ru_maxrss / 1024.0);
  // _Exit does not flush stdio, so the report must be written out first. It also skips
  // destructors, which matters because detached threads still refer to `box` and `ingests` in this
  // frame.
  std::fflush(stdout);
  std::_Exit(0);
}
