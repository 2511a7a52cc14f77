// The extension's loopback server against a real HTTP and WebSocket client on
// loopback, with the fake cloud answering the policy request.

#include "vorlix/launch/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/eventually.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/flood.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::Reply;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kDeadline = 30s;

struct HttpReply {
  int status = 0;
  std::optional<std::string> cors;
  std::string body;
};

// One GET on a fresh connection; status 0 when the server could not be reached or
// closed without answering.
// The Host a client given the server's port sends.
std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

asio::awaitable<HttpReply> http_get(std::uint16_t port, std::string target, std::optional<std::string> auth,
                                    std::vector<std::string> hosts = {}) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(kDeadline);
  if (auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow); ec) {
    co_return HttpReply{};
  }
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
  if (hosts.empty()) hosts.push_back(host_of(port));
  for (const auto& host : hosts) request.insert(bhttp::field::host, host);
  if (auth) request.set(bhttp::field::authorization, *auth);
  if (auto [ec, n] = co_await bhttp::async_write(stream, request, kNoThrow); ec) co_return HttpReply{};
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, response, kNoThrow); ec) co_return HttpReply{};
  HttpReply out{static_cast<int>(response.result_int()), std::nullopt, response.body()};
  if (auto it = response.find(bhttp::field::access_control_allow_origin); it != response.end()) {
    out.cors = std::string(it->value());
  }
  co_return out;
}

struct WsClient {
  explicit WsClient(asio::any_io_executor ex) : ws(std::move(ex)) {}
  websocket::stream<beast::tcp_stream> ws;
};

struct WsOpen {
  int status = 0;  // 101 when upgraded
  std::string body;
  std::shared_ptr<WsClient> client;
};

asio::awaitable<WsOpen> ws_open(std::uint16_t port, std::string target, std::optional<std::string> auth,
                                std::optional<std::string> host = std::nullopt) {
  auto client = std::make_shared<WsClient>(co_await asio::this_coro::executor);
  auto& lowest = beast::get_lowest_layer(client->ws);
  lowest.expires_after(kDeadline);
  if (auto [ec] = co_await lowest.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow); ec) {
    co_return WsOpen{};
  }
  client->ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& r) {
    if (auth) r.set(bhttp::field::authorization, *auth);
  }));
  websocket::response_type response;
  auto [ec] = co_await client->ws.async_handshake(response, host.value_or(host_of(port)), target, kNoThrow);
  WsOpen out{static_cast<int>(response.result_int()), response.body(), nullptr};
  if (!ec) {
    lowest.expires_never();
    out.client = client;
  }
  co_return out;
}

struct WsRead {
  enum class Kind { message, ended, silent } kind = Kind::silent;
  std::string text;
};

// The next message; `ended` when the server closed the session, `silent` when nothing
// came within the deadline.
asio::awaitable<WsRead> ws_next(std::shared_ptr<WsClient> client) {
  auto read = [](std::shared_ptr<WsClient> c) -> asio::awaitable<WsRead> {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->ws.async_read(buffer, kNoThrow);
    if (ec) co_return WsRead{WsRead::Kind::ended, ec.message()};
    co_return WsRead{WsRead::Kind::message, beast::buffers_to_string(buffer.data())};
  };
  auto got = co_await runtime::with_timeout(read(client), kDeadline);
  co_return got ? *got : WsRead{};
}

// The next text message, or nothing.
asio::awaitable<std::optional<std::string>> ws_read(std::shared_ptr<WsClient> client) {
  auto got = co_await ws_next(client);
  if (got.kind != WsRead::Kind::message) co_return std::nullopt;
  co_return got.text;
}

bool ended(const WsRead& read) { return read.kind == WsRead::Kind::ended; }

asio::awaitable<bool> ws_send(std::shared_ptr<WsClient> client, std::string message, bool binary = false) {
  client->ws.binary(binary);
  auto [ec, n] = co_await client->ws.async_write(asio::buffer(message), kNoThrow);
  co_return !ec;
}

template <class F>
bool eventually(F condition) {
  return testsupport::eventually(condition, kDeadline);
}

// The cookie sync as the server sees it: whether it owns the profile, and the wake-ups.
struct FakeSync {
  std::atomic<bool> owns{true};
  std::atomic<int> asked{0};  // how often the server asked whether the sync owns a profile
  std::atomic<int> wakes{0};
  std::mutex mutex;
  std::vector<std::string> woken;

  SyncHooks hooks() {
    return SyncHooks{
        [this](const std::string&) {
          ++asked;
          return owns.load();
        },
        [this](const std::string& profile) {
          std::lock_guard lock(mutex);
          woken.push_back(profile);
          ++wakes;
        },
    };
  }
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_local_server(testsupport::run_time(), "prof-1", "api-token-1", cloud_client::Endpoint(cloud.base() + "//"),
                                      sync.hooks());
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }

  std::string bearer() const { return "Bearer " + server->token(); }
  HttpReply get(std::string target, std::optional<std::string> auth) {
    return testsupport::block_on(http_get(server->port(), std::move(target), std::move(auth)));
  }
  WsOpen open(std::string target, std::optional<std::string> auth) {
    return testsupport::block_on(ws_open(server->port(), std::move(target), std::move(auth)));
  }
  WsOpen open_as(std::string target, std::string host) {
    return testsupport::block_on(ws_open(server->port(), std::move(target), bearer(), std::move(host)));
  }

  FakeCloud cloud;
  FakeSync sync;
  std::unique_ptr<LocalServer> server;
};

TEST_F(LocalServerTest, TokenIsAFreshVersion4Uuid) {
  const auto& token = server->token();
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  EXPECT_NE(std::string("89ab").find(token[19]), std::string::npos);
  auto other = start_local_server(testsupport::run_time(), "prof-1", "t", cloud_client::Endpoint(cloud.base()), sync.hooks());
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->token(), token);
  EXPECT_NE((*other)->port(), server->port());
}

TEST_F(LocalServerTest, BothRoutesRefuseAnythingButTheExactBearer) {
  cloud.on("GET", "/url-policies/effective", Reply::json(200, R"({"rules":[]})"));
  struct Case {
    std::string name;
    std::optional<std::string> auth;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"wrong token", std::string("Bearer 00000000-0000-4000-8000-000000000000")},
      {"token with a byte more", bearer() + "0"},
      {"token with a byte less", bearer().substr(0, bearer().size() - 1)},
      {"lower-case scheme", "bearer " + server->token()},
      {"token alone", server->token()},
      {"non-ASCII byte", bearer() + "\xc3\xa9"},
      {"non-ASCII in place of a byte", bearer().substr(0, bearer().size() - 1) + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const auto policy = get("/policy/prof-1", c.auth);
    EXPECT_EQ(policy.status, 401) << c.name;
    EXPECT_EQ(policy.body, "Unauthorized") << c.name;
    EXPECT_FALSE(policy.cors) << c.name;
    const auto ws = open("/ws/prof-1", c.auth);
    EXPECT_EQ(ws.status, 401) << c.name;
    EXPECT_EQ(ws.body, "Unauthorized") << c.name;
    EXPECT_FALSE(ws.client) << c.name;
  }
  EXPECT_TRUE(sync.woken.empty());
  // None of the refused requests reached the cloud with the launch's token.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(LocalServerTest, PolicyComesFromTheCloudOrIsEmpty) {
  struct Case {
    std::string name;
    Reply cloud_reply;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"cloud policy, keys sorted", Reply::json(200, R"({"rules":[{"b":1,"a":"x"}],"policies":[]})"),
       R"({"policies":[],"rules":[{"a":"x","b":1}]})"},
      {"cloud 500", Reply::json(500, R"({"rules":[{"a":1}]})"), std::string(kFallbackPolicy)},
      {"cloud 401", Reply::json(401, "{}"), std::string(kFallbackPolicy)},
      {"body not JSON", Reply::json(200, "<html>"), std::string(kFallbackPolicy)},
      {"no answer", Reply{.drop = true}, std::string(kFallbackPolicy)},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    cloud.on("GET", "/url-policies/effective", c.cloud_reply);
    // Another profile in the route is answered like the launch's own.
    for (const auto* target : {"/policy/prof-1", "/policy/someone-else?x=1"}) {
      const auto reply = get(target, bearer());
      EXPECT_EQ(reply.status, 200) << c.name << " " << target;
      EXPECT_EQ(reply.body, c.served) << c.name << " " << target;
      EXPECT_EQ(reply.cors, "*") << c.name << " " << target;
    }
    const auto sent = cloud.requests_to("/url-policies/effective");
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent.front().target, "/url-policies/effective") << c.name;
    EXPECT_EQ(sent.front().headers.at("authorization"), "Bearer api-token-1") << c.name;
  }
}

TEST_F(LocalServerTest, OtherRoutesAndMethodsAreNotServed) {
  EXPECT_EQ(get("/policy/", bearer()).status, 404);
  EXPECT_EQ(get("/policy/a/b", bearer()).status, 404);
  EXPECT_EQ(get("/control", bearer()).status, 404);
  // A plain GET on the WebSocket route is no upgrade.
  EXPECT_EQ(get("/ws/prof-1", bearer()).status, 400);
}

TEST_F(LocalServerTest, WebSocketOnlyForTheLaunchsProfileWhileItsSyncRuns) {
  auto other = open("/ws/prof-2", bearer());
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "Unknown account runtime");
  EXPECT_FALSE(other.client);

  auto own = open("/ws/prof-1", bearer());
  ASSERT_EQ(own.status, 101);
  EXPECT_EQ(testsupport::block_on(ws_read(own.client)), R"({"profileId":"prof-1","type":"connected"})");

  sync.owns = false;  // the account's sync has stopped
  auto late = open("/ws/prof-1", bearer());
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.body, "Unknown account runtime");
  // The session already open stays, but its reports wake nothing any more.
  const int asked_before = sync.asked.load();
  ASSERT_TRUE(testsupport::block_on(ws_send(own.client, R"({"added":[{"name":"a","value":"1","domain":"x"}]})")));
  // The server has read that report (it asked the sync about it) before the sync runs again.
  ASSERT_TRUE(eventually([&] { return sync.asked.load() > asked_before; }));
  sync.owns = true;
  ASSERT_TRUE(testsupport::block_on(ws_send(own.client, R"({"changed":[{"name":"a","value":"2","domain":"x"}]})")));
  ASSERT_TRUE(eventually([&] { return sync.wakes.load() >= 1; }));
  EXPECT_EQ(sync.wakes.load(), 1);
}

TEST_F(LocalServerTest, OnlyNonEmptyDiffsWakeTheSyncAndBadFramesKeepTheSession) {
  auto own = open("/ws/prof-1", bearer());
  ASSERT_EQ(own.status, 101);
  ASSERT_TRUE(testsupport::block_on(ws_read(own.client)));
  // Frames are handled in order: once the last one has woken the sync, every frame
  // before it has been handled, and none of them woke it.
  testing::internal::CaptureStderr();
  for (const auto& [frame, binary] : std::vector<std::pair<std::string, bool>>{
           {"{}", false},
           {R"({"added":[],"changed":[],"removed":[],"other":1})", false},
           {"not json", false},
           {R"({"removed":[],"removed":[]})", false},
           {R"({"added":[{"name":"a","value":"v","domain":"x","expires":"secret-value"}]})", false},
           {R"({"removed":[{"name":"a","value":"1","domain":"x"}]})", true},
           {R"({"removed":[{"name":"sid","value":"","domain":".example.com"}]})", false},
       }) {
    ASSERT_TRUE(testsupport::block_on(ws_send(own.client, frame, binary))) << frame;
  }
  ASSERT_TRUE(eventually([&] { return sync.wakes.load() >= 1; }));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sync.wakes.load(), 1);
  EXPECT_NE(logged.find("[local-server ws] cookie-diff parse error: expected ident at line 1 column 2\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("invalid type: string"), std::string::npos) << logged;
  // A value quoted by the reader may be a session secret: it stays out of the log.
  EXPECT_EQ(logged.find("secret-value"), std::string::npos) << logged;
  {
    std::lock_guard lock(sync.mutex);
    EXPECT_EQ(sync.woken, std::vector<std::string>{"prof-1"});
  }
  // Still the same session.
  ASSERT_TRUE(testsupport::block_on(ws_send(own.client, R"({"added":[{"name":"b","value":"1","domain":"x"}]})")));
  EXPECT_TRUE(eventually([&] { return sync.wakes.load() == 2; }));
}

TEST_F(LocalServerTest, AMessageOverTheCapEndsOnlyThatSession) {
  auto own = open("/ws/prof-1", bearer());
  ASSERT_EQ(own.status, 101);
  ASSERT_TRUE(testsupport::block_on(ws_read(own.client)));
  testsupport::block_on(ws_send(own.client, std::string((1 << 20) + 1, ' ')));
  EXPECT_TRUE(ended(testsupport::block_on(ws_next(own.client))));
  auto again = open("/ws/prof-1", bearer());
  EXPECT_EQ(again.status, 101);
}

TEST_F(LocalServerTest, StopEndsSessionsClosesThePortAndRefusesTheToken) {
  cloud.on("GET", "/url-policies/effective", Reply::json(200, "{}"));
  auto own = open("/ws/prof-1", bearer());
  ASSERT_EQ(own.status, 101);
  ASSERT_TRUE(testsupport::block_on(ws_read(own.client)));
  const auto port = server->port();

  server->stop();
  EXPECT_TRUE(server->stopped());
  // The open session ends rather than staying usable with a token that is gone.
  EXPECT_TRUE(ended(testsupport::block_on(ws_next(own.client))));
  EXPECT_TRUE(eventually([&] { return testsupport::block_on(http_get(port, "/policy/prof-1", bearer())).status == 0; }));
  EXPECT_EQ(testsupport::block_on(ws_open(port, "/ws/prof-1", bearer())).status, 0);
  server->stop();  // a second stop changes nothing
}

// Only requests that name this very server are served: a page that reaches the port
// through a name resolving to the loopback address gets nothing, token or not.
TEST_F(LocalServerTest, ARequestMustNameThisServer) {
  cloud.on("GET", "/url-policies/effective", Reply::json(200, "{}"));
  const auto port = server->port();
  const std::string other_port = std::to_string(port == 65535 ? 1 : port + 1);
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    bool served;
  };
  const std::vector<Case> cases = {
      {"the address and port served", {host_of(port)}, true},
      {"another name", {"evil.example"}, false},
      {"another name with the port", {"evil.example:" + std::to_string(port)}, false},
      {"localhost", {"localhost:" + std::to_string(port)}, false},
      {"no port", {"127.0.0.1"}, false},
      {"another port", {"127.0.0.1:" + other_port}, false},
      {"two hosts, the right one first", {host_of(port), "evil.example"}, false},
  };
  for (const auto& c : cases) {
    const auto policy = testsupport::block_on(http_get(port, "/policy/prof-1", bearer(), c.hosts));
    EXPECT_EQ(policy.status, c.served ? 200 : 421) << c.name;
    if (c.hosts.size() != 1) continue;
    const auto ws = open_as("/ws/prof-1", c.hosts.front());
    EXPECT_EQ(ws.status, c.served ? 101 : 421) << c.name;
  }
  // Only the request that named the server reached the cloud.
  EXPECT_EQ(cloud.requests_to("/url-policies/effective").size(), 1u);
}

using testsupport::DescriptorLimit;
using testsupport::open_descriptors;

// The flood's connections, each waited for until the deadline.
class Flood : public testsupport::Flood {
 public:
  using testsupport::Flood::Flood;
  std::size_t closed_by_server(std::size_t at_least) { return testsupport::Flood::closed_by_server(at_least, kDeadline); }
};

// 1,100 idle connections, as a local program can open them, must not take the
// extension's server away: past its limit the longest-idle connection makes room, and
// when the process runs out of descriptors the server pauses and accepts again.
TEST_F(LocalServerTest, AFloodOfIdleConnectionsDoesNotEndTheServer) {
  cloud.on("GET", "/url-policies/effective", Reply::json(200, R"({"rules":[]})"));
  constexpr int kFlood = 1100;
  struct Case {
    std::string name;
    std::size_t max_connections;
    bool out_of_descriptors;
  };
  const Case cases[] = {
      {"connections past the limit", 32, false},
      {"descriptors run out", 100'000, true},
  };
  for (const auto& c : cases) {
    LocalServerOptions options;
    options.max_connections = c.max_connections;
    options.accept_retry = 20ms;
    // Long enough that the idle time-out does not do the limit's work in the first case.
    options.request_timeout = c.out_of_descriptors ? 500ms : 60s;
    auto started = start_local_server(testsupport::run_time(), "prof-1", "api-token-1", cloud_client::Endpoint(cloud.base()), sync.hooks(),
                                      options);
    ASSERT_TRUE(started) << c.name << ": " << started.error().message;
    const auto port = (*started)->port();
    const auto auth = "Bearer " + (*started)->token();
    {
      std::optional<DescriptorLimit> limit;
      if (c.out_of_descriptors) limit.emplace(open_descriptors() + 400);
      Flood flood(port, kFlood);
      if (!c.out_of_descriptors) {
        ASSERT_EQ(flood.size(), static_cast<std::size_t>(kFlood)) << c.name;
        // Every connection past the limit was closed to make room for the next one.
        EXPECT_GE(flood.closed_by_server(kFlood - c.max_connections), kFlood - c.max_connections) << c.name;
        // And the extension is served while the flood still holds its connections.
        EXPECT_EQ(testsupport::block_on(http_get(port, "/policy/prof-1", auth)).status, 200) << c.name;
      }
      flood.leave();
      if (limit) limit->restore();
    }
    // Once the flood has gone the extension is served again.
    EXPECT_TRUE(eventually([&] { return testsupport::block_on(http_get(port, "/policy/prof-1", auth)).status == 200; }))
        << c.name;
    auto ws = testsupport::block_on(ws_open(port, "/ws/prof-1", auth));
    EXPECT_EQ(ws.status, 101) << c.name;
  }
}

// Requests for the policy that wait on a slow cloud hold no thread of the shared
// blocking pool, share one cloud request, and the request is cancelled once every
// client waiting for it has gone.
TEST_F(LocalServerTest, PolicyRequestsShareOneFetchThatHoldsNoThreadAndEndsWithItsClients) {
  cloud.on("GET", "/url-policies/effective", Reply{.hang = true});
  LocalServerOptions options;
  options.policy_timeout = 120s;  // the cloud's silence outlasts the test
  auto started = start_local_server(testsupport::run_time(), "prof-1", "api-token-1", cloud_client::Endpoint(cloud.base()), sync.hooks(),
                                    options);
  ASSERT_TRUE(started) << started.error().message;
  const auto port = (*started)->port();
  const std::string request = "GET /policy/prof-1 HTTP/1.1\r\nHost: " + host_of(port) +
                              "\r\nAuthorization: Bearer " + (*started)->token() + "\r\n\r\n";
  constexpr int kWaiting = 48;  // many more than the blocking pool's threads
  Flood clients(port, kWaiting);
  ASSERT_EQ(clients.size(), static_cast<std::size_t>(kWaiting));
  ASSERT_TRUE(clients.send_all(request));
  ASSERT_TRUE(eventually([&] { return cloud.requests_to("/url-policies/effective").size() == 1; }));

  // Work on the blocking pool (the cookie sync's, say) runs while they all wait.
  auto job = [] { return 7; };
  EXPECT_EQ(testsupport::block_on(runtime::on_blocking(testsupport::run_time().blocking, std::move(job))), 7);
  EXPECT_EQ(clients.answered(), 0u) << "the policy requests were answered before the pool was free";
  // One cloud request for all of them.
  EXPECT_EQ(cloud.requests_to("/url-policies/effective").size(), 1u);

  // They all leave: the silent cloud request is cancelled (the cloud sees its client
  // go), and the next client gets a fetch of its own. (The cloud answers from now on: a
  // request the server reads only after others have left starts a short fetch of its own.)
  cloud.on("GET", "/url-policies/effective", Reply::json(200, R"({"rules":[1]})"));
  clients.leave();
  EXPECT_TRUE(eventually([&] { return cloud.in_flight() == 0; })) << "the cloud request outlived its clients";
  const auto reply = testsupport::block_on(http_get(port, "/policy/prof-1", "Bearer " + (*started)->token()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"rules":[1]})");
}

// A launch's server asks the app's sync registry: it serves a profile while a
// coordinator for it runs, and no longer once that coordinator has closed.
TEST(CookieSyncHooks, FollowTheRegistry) {
  sync_engine::Registry registry;
  const auto hooks = cookie_sync_hooks(registry);
  EXPECT_FALSE(hooks.owns_profile("prof-hooks"));
  auto co = registry.begin(cookie_sync::SyncEnv{testsupport::run_time()}, "acct-hooks", "prof-hooks", std::nullopt,
                           "token", true);
  EXPECT_TRUE(hooks.owns_profile("prof-hooks"));
  EXPECT_FALSE(hooks.owns_profile("prof-other"));
  hooks.notify_profile("prof-hooks");
  co->closed();
  EXPECT_FALSE(hooks.owns_profile("prof-hooks"));
}

}  // namespace
}  // namespace vorlix::launch
