// The shared loopback server as its clients meet it over real sockets: the Host rule,
// the token comparisons, the body limit, the connection cap with idle eviction, the
// request deadline, a transient accept failure, and stop.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "vorlix/loopback_server/checks.h"
#include "vorlix/loopback_server/server.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::loopback_server {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// How long a test waits for the server to do what it must. Generous: a loaded machine
// may be slow, and a server that never does it still fails the test.
constexpr auto kPatience = 60s;

// ---- the checks ----

Request with_hosts(std::initializer_list<std::string_view> hosts) {
  Request request{bhttp::verb::get, "/", 11};
  for (auto host : hosts) request.insert(bhttp::field::host, host);
  return request;
}

TEST(Checks, TheHostMustNameThisServerExactlyOnce) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> hosts;
    bool served;
  };
  const Case cases[] = {
      {"the address and port clients were given", {"127.0.0.1:4711"}, true},
      {"another port", {"127.0.0.1:4712"}, false},
      {"a name that resolves to loopback", {"localhost:4711"}, false},
      {"a rebound page's own name", {"evil.example:4711"}, false},
      {"no port", {"127.0.0.1"}, false},
      {"no Host header", {}, false},
      {"empty", {""}, false},
      {"the right one twice", {"127.0.0.1:4711", "127.0.0.1:4711"}, false},
      {"the right one beside another", {"127.0.0.1:4711", "evil.example"}, false},
      {"with user information", {"u@127.0.0.1:4711"}, false},
      {"an IPv6 loopback", {"[::1]:4711"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_this_server(with_hosts(c.hosts), 4711), c.served) << c.name;
  }
}

TEST(Checks, TokensAndBearerHeadersMatchByteForByte) {
  struct Case {
    const char* name;
    std::string_view given, expected;
    bool equal;
  };
  const Case tokens[] = {
      {"same", "s3cret-token", "s3cret-token", true},
      {"one byte differs at the end", "s3cret-tokeN", "s3cret-token", false},
      {"one byte differs at the start", "S3cret-token", "s3cret-token", false},
      {"a prefix", "s3cret", "s3cret-token", false},
      {"longer", "s3cret-token!", "s3cret-token", false},
      {"empty against a token", "", "s3cret-token", false},
      {"both empty", "", "", true},
  };
  for (const auto& c : tokens) EXPECT_EQ(tokens_equal(c.given, c.expected), c.equal) << c.name;

  const Case bearers[] = {
      {"exact", "Bearer abc123", "abc123", true},
      {"lower-case scheme", "bearer abc123", "abc123", false},
      {"two spaces", "Bearer  abc123", "abc123", false},
      {"no scheme", "abc123", "abc123", false},
      {"wrong token", "Bearer abc124", "abc123", false},
      {"a control byte after the token", "Bearer abc123\x01", "abc123", false},
      {"a byte past ASCII", "Bearer abc12\xc3\xa9", "abc12\xc3\xa9", false},
      {"empty header", "", "abc123", false},
  };
  for (const auto& c : bearers) EXPECT_EQ(bearer_matches(c.given, c.expected), c.equal) << c.name;
}

// ---- the server over real sockets ----

// A plain blocking client socket of the test's own.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void get(std::uint16_t port, std::string_view path = "/", std::string_view host = {}) {
    const std::string named = host.empty() ? fmt::format("127.0.0.1:{}", port) : std::string(host);
    send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, named));
  }

  // What arrives until the server has sent a whole answer head and its body, or closed;
  // empty when nothing arrived before the connection closed.
  std::string answer() {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (complete(got)) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[4096];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Whether the server closes this connection (end of stream or a reset) within the
  // test's patience, without sending anything first.
  bool closed_by_server() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char byte;
      return ::recv(fd_, &byte, 1, 0) <= 0;
    }
    return false;
  }

 private:
  static bool complete(const std::string& got) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    if (const auto at = got.find("Content-Length: "); at != std::string::npos && at < head_end) {
      length = std::stoul(got.substr(at + 16));
    }
    return got.size() >= head_end + 4 + length;
  }

  int fd_ = -1;
  bool connected_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct Fixture {
  explicit Fixture(Limits limits = {}) {
    auto bound = Server::bind(rt.io, limits);
    if (!bound) throw std::runtime_error("bind failed: " + bound.error().error.message());
    server = *bound;
  }
  ~Fixture() {
    server->stop();
    tasks->close();
    tasks->wait_idle(kPatience);
  }

  // Answers "hello <target>", after holding the request until `release` while its
  // target is "/hold".
  void start() {
    server->start(
        [this](Request& request, Connection&) -> asio::awaitable<Reply> {
          handled.fetch_add(1);
          if (request.target() == "/hold") {
            holding.fetch_add(1);
            asio::steady_timer tick(co_await asio::this_coro::executor);
            while (!release.load()) {
              tick.expires_after(10ms);
              co_await tick.async_wait(asio::use_awaitable);
            }
          }
          co_return plain(request, bhttp::status::ok, "hello " + std::string(request.target()));
        },
        tasks);
  }

  bool wait_for(const std::atomic<int>& counter, int value) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (counter.load() < value) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  runtime::RunTime rt = testsupport::run_time();
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  std::shared_ptr<Server> server;
  std::atomic<int> handled{0};
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
};

TEST(Server, RequestsThatDoNotNameItAreAnsweredMisdirectedAndNeverHandled) {
  Fixture f;
  f.start();
  const auto port = f.server->port();
  struct Case {
    const char* name;
    std::string host;
    std::string status;
  };
  const Case cases[] = {
      {"named exactly", fmt::format("127.0.0.1:{}", port), "HTTP/1.1 200 OK"},
      {"localhost", fmt::format("localhost:{}", port), "HTTP/1.1 421 Misdirected Request"},
      {"a rebound name", "attacker.example", "HTTP/1.1 421 Misdirected Request"},
      {"another port", fmt::format("127.0.0.1:{}", port + 1), "HTTP/1.1 421 Misdirected Request"},
  };
  for (const auto& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.get(port, "/x", c.host);
    EXPECT_EQ(status_line(client.answer()), c.status) << c.name;
  }
  EXPECT_EQ(f.handled.load(), 1) << "only the request that named the server reached the handler";
}

TEST(Server, BodiesBeyondTheLimitAreRefusedAtTheLimitNotBefore) {
  Limits limits;
  limits.max_body = 1024;
  Fixture f(limits);
  f.start();
  const auto port = f.server->port();
  struct Case {
    const char* name;
    std::size_t size;
    std::string status;
  };
  const Case cases[] = {
      {"empty", 0, "HTTP/1.1 200 OK"},
      {"at the limit", 1024, "HTTP/1.1 200 OK"},
      {"one byte over", 1025, "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(fmt::format("POST /p HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", port, c.size,
                            std::string(c.size, 'b')));
    EXPECT_EQ(status_line(client.answer()), c.status) << c.name;
  }
}

TEST(Server, AtTheCapTheLongestIdleConnectionMakesRoomAndWithNoneIdleTheNewcomerIsClosed) {
  Limits limits;
  limits.max_connections = 2;
  Fixture f(limits);
  f.start();
  const auto port = f.server->port();

  // Two idle connections fill the server; a third one evicts the older of them.
  Client first(port), second(port);
  ASSERT_TRUE(first.connected() && second.connected());
  first.get(port, "/one");
  ASSERT_EQ(status_line(first.answer()), "HTTP/1.1 200 OK");
  second.get(port, "/two");
  ASSERT_EQ(status_line(second.answer()), "HTTP/1.1 200 OK");
  // A connection counts as idle again once its answer is written, just after the
  // client has it.
  std::this_thread::sleep_for(200ms);
  Client third(port);
  ASSERT_TRUE(third.connected());
  third.get(port, "/three");
  EXPECT_EQ(status_line(third.answer()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(first.closed_by_server()) << "the longest idle connection makes room";
  second.get(port, "/two-again");
  EXPECT_EQ(status_line(second.answer()), "HTTP/1.1 200 OK") << "the younger idle connection stays";

  // Both places busy with requests under way: a newcomer is closed unanswered, and the
  // busy ones are answered when their handlers finish.
  second.get(port, "/hold");
  third.get(port, "/hold");
  ASSERT_TRUE(f.wait_for(f.holding, 2));
  Client newcomer(port);
  ASSERT_TRUE(newcomer.connected());
  newcomer.get(port, "/late");
  EXPECT_EQ(newcomer.answer(), "");
  f.release = true;
  EXPECT_EQ(status_line(second.answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(third.answer()), "HTTP/1.1 200 OK");
}

TEST(Server, AClientThatDoesNotSendItsRequestInTimeIsClosed) {
  Limits limits;
  limits.request_timeout = 300ms;
  Fixture f(limits);
  f.start();
  const auto port = f.server->port();
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET / HTTP/1.1\r\nHo"},
      {"a head without its body", fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\n", port)},
  };
  for (const auto& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  EXPECT_EQ(f.handled.load(), 0);
  // After an answer the same deadline applies to the next request.
  Client kept(port);
  kept.get(port);
  ASSERT_EQ(status_line(kept.answer()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(kept.closed_by_server());
}

// Leaves the process exactly `room` free descriptors until `release`: every free number
// below the highest one in use gets a placeholder, and the limit is set just above.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    // The listing's own descriptor is free again: a placeholder takes it, and so on up.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (fd > highest) {
        ::close(fd);
        break;
      }
      placeholders_.push_back(fd);
    }
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
    set_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorRoom() { release(); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;

  bool set() const { return set_; }

  void release() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    set_ = false;
    for (int fd : placeholders_) ::close(fd);
    placeholders_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> placeholders_;
  bool set_ = false;
};

// Out of descriptors with a client waiting, the server closes an idle connection to take
// it; out of them with nobody waiting (its last descriptor went to the connection it just
// took, and the system refuses the next accept before looking for a client), it closes
// nothing: neither the newcomer nor the idle one.
TEST(Server, OutOfDescriptorsItFreesAnIdleConnectionOnlyForAWaitingClient) {
  struct Case {
    const char* name;
    int room;  // free descriptors once the idle connection is open
    bool idle_closed;
  };
  const Case cases[] = {
      {"the newcomer's own socket takes the last descriptor", 1, true},
      {"the server takes the last one for the newcomer", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.accept_retry = 50ms;
    Fixture f(limits);
    f.start();
    const auto port = f.server->port();
    Client idle(port);
    ASSERT_TRUE(idle.connected());
    idle.get(port, "/idle");
    ASSERT_EQ(status_line(idle.answer()), "HTTP/1.1 200 OK");

    DescriptorRoom room(c.room);
    ASSERT_TRUE(room.set());
    std::optional<Client> pressing;
    pressing.emplace(port);
    const bool connected = pressing->connected();
    if (connected) pressing->get(port, "/pressing");
    const auto pressing_answer = connected ? pressing->answer() : std::string();
    bool idle_closed = false;
    std::string idle_again, pressing_again;
    if (c.idle_closed) {
      idle_closed = idle.closed_by_server();
    } else {
      // Several refused accepts later, still out of descriptors: both stay open.
      std::this_thread::sleep_for(10 * limits.accept_retry);
      idle.get(port, "/idle-again");
      idle_again = idle.answer();
      pressing->get(port, "/pressing-again");
      pressing_again = pressing->answer();
    }
    room.release();

    ASSERT_TRUE(connected);
    EXPECT_EQ(status_line(pressing_answer), "HTTP/1.1 200 OK") << "the server took connections again";
    if (c.idle_closed) {
      EXPECT_TRUE(idle_closed) << "the idle connection was closed to free a descriptor";
    } else {
      EXPECT_EQ(status_line(idle_again), "HTTP/1.1 200 OK") << "the idle connection stays";
      EXPECT_EQ(status_line(pressing_again), "HTTP/1.1 200 OK") << "the newcomer stays";
    }
    Client later(port);
    later.get(port, "/later");
    EXPECT_EQ(status_line(later.answer()), "HTTP/1.1 200 OK");
  }
}

TEST(Server, StopClosesTheListenerAndEveryOpenConnection) {
  Fixture f;
  f.start();
  const auto port = f.server->port();
  Client idle(port), busy(port);
  idle.get(port, "/idle");
  ASSERT_EQ(status_line(idle.answer()), "HTTP/1.1 200 OK");
  busy.get(port, "/hold");
  ASSERT_TRUE(f.wait_for(f.holding, 1));

  f.server->stop();
  EXPECT_TRUE(f.server->stopped());
  EXPECT_TRUE(idle.closed_by_server());
  f.release = true;
  EXPECT_TRUE(busy.closed_by_server()) << "a request under way at stop is not answered";
  // The listener closes on its strand: wait for a refused connect.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience; !refused && std::chrono::steady_clock::now() < until;) {
    Client late(port);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  f.server->stop();  // again: nothing happens
}

}  // namespace
}  // namespace vorlix::loopback_server
