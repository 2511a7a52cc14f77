/*
 * Checks a scripted HTTP and WebSocket server over real connections: its routes, request log,
 * delayed, dropped, cut and ranged replies, pausing and TLS. A test scripts routes on a FakeCloud
 * of its own, sends requests built by request(), and compares the reply or the log with what was
 * scripted. Where something happens at a moment the test can't fix, it polls against a deadline
 * instead of sleeping for a set time.
 */
#include "vorlix/testsupport/fake_cloud.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "vorlix/cdp/websocket.h"
#include "vorlix/http/client.h"
#include "vorlix/http/transfer.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::testsupport {
namespace {

using namespace std::chrono_literals;

// The target is appended to base() as it stands, so it may carry a query, and the scheme follows
// the cloud's. For a TLS cloud the caller still has to set ca_file.
http::Request request(const FakeCloud& cloud, std::string method, std::string target,
                      std::optional<std::string> body = std::nullopt) {
  // Long enough for any reply the fake scripts; a test of a shorter limit sets its own.
  http::Request r{.timeout = 120s, .max_body = http::BodyCap{64 << 20}};
  r.method = std::move(method);
  r.url = cloud.base() + target;
  r.body = std::move(body);
  return r;
}

// Polls until the server has recorded a request to `path`; the deadline is generous
// because test machines are shared.
bool wait_for_request(const FakeCloud& cloud, const std::string& path) {
  // The steady clock keeps the limit right when the system time is changed. An earlier request to
  // the same path also satisfies the wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!cloud.requests_to(path).empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(FakeCloud, AnswersScriptedRoutesIgnoringQuery) {
  FakeCloud cloud;
  cloud.on("GET", "/v1/plain", Reply{201, "hello", {{"Content-Type", "text/plain"}, {"X-Extra", "1"}}});
  // Echoing r.target shows that the query, ignored when the route is matched, still reaches the
  // handler.
  cloud.on("POST", "/v1/echo", FakeCloud::Handler([](const Recorded& r) {
             return Reply::json(200, r.method + " " + r.target + " " + r.body);
           }));

  auto plain = http::send(request(cloud, "GET", "/v1/plain?x=1"));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 201);
  EXPECT_EQ(plain->body, "hello");
  // Scripted in mixed case and asked for in lower case: the lookup must not depend on the
  // spelling.
  EXPECT_EQ(plain->header("content-type"), "text/plain");
  EXPECT_EQ(plain->header("x-extra"), "1");

  auto echo = http::send(request(cloud, "POST", "/v1/echo?q=2", "data"));
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->body, "POST /v1/echo?q=2 data");
  EXPECT_EQ(echo->header("content-type"), "application/json");

  // A later script for the same route replaces the earlier one; another method is another route.
  cloud.on("GET", "/v1/plain", Reply::json(202, "{}"));
  EXPECT_EQ(http::send(request(cloud, "GET", "/v1/plain"))->status, 202);
  // Nothing was scripted for DELETE on this path, so it gets the default 404 and not the reply for
  // GET.
  EXPECT_EQ(http::send(request(cloud, "DELETE", "/v1/plain"))->status, 404);
}

TEST(FakeCloud, UnscriptedRouteIsNotFound) {
  FakeCloud cloud;
  auto response = http::send(request(cloud, "GET", "/missing"));
  // An unscripted route is still a complete HTTP exchange, so send() succeeds and the status
  // carries the refusal.
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, R"({"error":"not scripted"})");
  EXPECT_EQ(response->header("content-type"), "application/json");
}

TEST(FakeCloud, RecordsEveryRequest) {
  FakeCloud cloud;
  cloud.on("PUT", "/a", Reply::json(200, "{}"));
  auto first = request(cloud, "PUT", "/a?k=v", "body-1");
  first.headers.emplace_back("X-Mixed-Case", "Value");
  first.bearer = "tok";
  ASSERT_TRUE(http::send(first));
  ASSERT_TRUE(http::send(request(cloud, "GET", "/b")));  // unscripted ones too

  const auto all = cloud.requests();
  // The requests went out one after the other, each waiting for its reply, so the log's order is
  // fixed and can be checked by index.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "PUT");
  EXPECT_EQ(all[0].target, "/a?k=v");
  EXPECT_EQ(all[0].path, "/a");
  EXPECT_EQ(all[0].body, "body-1");
  // Names are recorded in lower case while values keep theirs, so look headers up in lower case;
  // at() throws for a missing name.
  EXPECT_EQ(all[0].headers.at("x-mixed-case"), "Value");
  // The client turns the bearer field into this header, so a test can check credentials from the
  // log.
  EXPECT_EQ(all[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(all[1].path, "/b");

  ASSERT_EQ(cloud.requests_to("/b").size(), 1u);
  EXPECT_EQ(cloud.requests_to("/b")[0].method, "GET");

  cloud.clear_requests();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(FakeCloud, SequenceAnswersInTurnThenRepeatsLast) {
  FakeCloud cloud;
  cloud.on_sequence("POST", "/poll", {Reply::json(202, "first"), Reply::json(200, "second")});

  std::vector<std::pair<int, std::string>> seen;
  // Three requests for two scripted replies: the third shows that the last reply is repeated,
  // where a used-up list might have given a 404.
  for (int i = 0; i < 3; ++i) {
    auto response = http::send(request(cloud, "POST", "/poll"));
    ASSERT_TRUE(response) << response.error().message;
    seen.emplace_back(response->status, response->body);
  }
  const std::vector<std::pair<int, std::string>> expected = {{202, "first"}, {200, "second"}, {200, "second"}};
  EXPECT_EQ(seen, expected);
}

TEST(FakeCloud, DelayedReplyArrives) {
  FakeCloud cloud;
  // Only the arrival is checked, not the time it took, so a slow machine can't fail this test.
  cloud.on("GET", "/later", Reply{.status = 200, .body = "done", .delay = 50ms});
  auto response = http::send(request(cloud, "GET", "/later"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "done");
}

// A reply that is held back (forever, or longer than the test) must neither block
// other connections nor keep the destructor from returning.
TEST(FakeCloud, HeldBackReplyBlocksNeitherOthersNorShutdown) {
  struct Case {
    std::string_view name;
    Reply reply;
  };
  const Case cases[] = {
      {"hang", Reply{.hang = true}},
      {"long delay", Reply{.delay = std::chrono::hours(1)}},
  };
  for (const auto& c : cases) {
    // Held by pointer so that the server can be destroyed at a chosen moment, while the other
    // thread's request is still open.
    auto cloud = std::make_unique<FakeCloud>();
    cloud->on("GET", "/held", c.reply);
    cloud->on("GET", "/quick", Reply::json(200, "quick"));

    // The outer optional tells whether the thread stored a result at all, the inner expected how
    // the fetch ended. It is read only after join(), so it needs no lock.
    std::optional<std::expected<http::Response, http::TransferError>> held_result;
    // The request is built here, before the thread starts, and stored in the lambda; the thread
    // must not touch the cloud, which is destroyed while it runs.
    std::thread held([&, req = request(*cloud, "GET", "/held")] { held_result = http::fetch(req); });

    // Without this wait the quick request and the shutdown could both come before the held
    // request, and the case would prove nothing.
    ASSERT_TRUE(wait_for_request(*cloud, "/held")) << c.name;
    auto quick_request = request(*cloud, "GET", "/quick");
    quick_request.timeout = 30s;  // a blocked server fails here instead of stalling the run
    auto quick = http::send(quick_request);
    EXPECT_TRUE(quick && quick->body == "quick") << c.name;

    // The reset has to come before the join: the other way round, join() would wait until the held
    // request ran into its own limit of 120 seconds.
    cloud.reset();  // returns although a request is still waiting
    held.join();
    ASSERT_TRUE(held_result.has_value()) << c.name;
    ASSERT_FALSE(*held_result) << c.name << ": the held request must end without an answer";
    // A timeout here would mean that the connection stayed open after the server was gone and that
    // the client gave up by itself.
    EXPECT_NE(held_result->error().kind, http::TransferErrc::timeout) << c.name << ": the shutdown must end it";
  }
}

TEST(FakeCloud, DropClosesWithoutAnswer) {
  FakeCloud cloud;
  cloud.on("GET", "/drop", Reply{.drop = true});
  auto response = http::send(request(cloud, "GET", "/drop"));
  EXPECT_FALSE(response);
  // The request is recorded although it gets no answer, so a test can tell a dropped request from
  // one that never arrived.
  EXPECT_EQ(cloud.requests_to("/drop").size(), 1u);
}

TEST(FakeCloud, PausedRefusesThenAnswersAgainOnTheSameAddress) {
  FakeCloud cloud;
  cloud.on("GET", "/up", Reply::json(200, "{}"));
  const auto base = cloud.base();
  // Shows that the route works before the pause, so the failure that follows can be put down to
  // the pause.
  ASSERT_TRUE(http::send(request(cloud, "GET", "/up")));

  cloud.pause();
  EXPECT_TRUE(cloud.paused());
  EXPECT_FALSE(http::send(request(cloud, "GET", "/up"))) << "a paused cloud answers nothing";

  // Twice over, as a test that stops and starts the cloud more than once does.
  for (int round = 0; round < 2; ++round) {
    cloud.resume();
    EXPECT_FALSE(cloud.paused());
    // Clients keep the address they were given at the start, so resuming must not move the server
    // to another port.
    EXPECT_EQ(cloud.base(), base);
    auto again = http::send(request(cloud, "GET", "/up"));
    ASSERT_TRUE(again) << "round " << round << ": " << again.error().message;
    EXPECT_EQ(again->status, 200);
    // Leaves the cloud paused for the next round's resume and, after the last round, for the
    // destructor.
    cloud.pause();
  }
  // Destroyed while paused: the server's loop still ends.
}

TEST(FakeCloud, RangedReplyAnswersFromTheAskedOffset) {
  FakeCloud cloud;
  cloud.on("GET", "/file", FakeCloud::Handler([](const Recorded& r) { return Reply::ranged(r, "0123456789"); }));
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string body;
    std::optional<std::string> content_range;
  };
  // The data is ten bytes at offsets 0 to 9. Starting at 3 leaves the seven bytes 3 to 9, and the
  // 10 after the slash is the whole size. Offset 10 is just past the end, hence 416 with no body.
  const Case cases[] = {
      {std::nullopt, 200, "0123456789", std::nullopt},
      {"bytes=3-", 206, "3456789", "bytes 3-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=2-5", 200, "0123456789", std::nullopt},  // only open-ended ranges are honoured
  };
  for (const auto& c : cases) {
    auto r = request(cloud, "GET", "/file");
    if (c.range) r.headers.emplace_back("Range", *c.range);
    auto reply = http::send(r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.range.value_or("no range");
    EXPECT_EQ(reply->body, c.body);
    // Both sides are optional, so a full reply must have no such header at all, not merely an
    // empty one.
    EXPECT_EQ(reply->header("content-range"), c.content_range);
  }
}

TEST(FakeCloud, CutBodyAnnouncesTheWholeLengthAndCloses) {
  FakeCloud cloud;
  Reply cut{200, std::string(1000, 'x')};
  // The headers promise 1000 bytes but 10 are sent before the close; that mismatch is how the
  // client can tell a cut body from a short one.
  cut.cut_after = 10;
  cloud.on("GET", "/file", cut);
  auto reply = http::send(request(cloud, "GET", "/file"));
  ASSERT_FALSE(reply);  // the client sees the body end early
  // This is libcurl's wording for a body that ends early.
  EXPECT_NE(reply.error().message.find("Transferred a partial file"), std::string::npos) << reply.error().message;
}

TEST(FakeCloud, StalledCutBodyKeepsTheConnectionSilent) {
  FakeCloud cloud;
  Reply stalled{200, std::string(1000, 'x')};
  stalled.cut_after = 10;
  // After the 10 bytes the connection stays open and silent, so the client's own limit is what
  // ends the request. That is why the limit is cut to 300 ms below.
  stalled.stall_after_cut = true;
  cloud.on("GET", "/file", stalled);
  auto r = request(cloud, "GET", "/file");
  r.timeout = 300ms;
  auto reply = http::send(r);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("Timeout"), std::string::npos) << reply.error().message;
}

// TCP and TLS connections are served by the same code, the transport chosen as each one is
// accepted: every kind of reply reads the same over both.
TEST(FakeCloud, EveryKindOfReplyReadsTheSameOverTcpAndTls) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    FakeCloud cloud({.tls = tls});
    EXPECT_TRUE(cloud.base().starts_with(tls ? "https://" : "http://")) << cloud.base();
    cloud.on("GET", "/plain", Reply{201, "hello", {{"Content-Type", "text/plain"}}});
    // The method is part of the route, so HEAD needs a script of its own. It has a body too, which
    // must not reach the client.
    cloud.on("HEAD", "/plain", Reply{201, "hello", {{"Content-Type", "text/plain"}}});
    Reply paced;
    paced.pieces = {"ab", "cd", "ef"};
    // Without an announced length the client can't know the size beforehand, and still has to end
    // up with all three pieces joined.
    paced.announce_length = false;
    cloud.on("GET", "/paced", paced);
    auto pushed = std::make_shared<PushStream>();
    pushed->push("first ");
    pushed->push("second");
    // Pushed and closed before any request: the stream must keep what it was given until a client
    // reads it, and closing it is what lets the reply end.
    pushed->close();
    Reply streamed;
    streamed.stream = pushed;
    cloud.on("GET", "/stream", streamed);
    Reply cut{200, std::string(1000, 'x')};
    cut.cut_after = 10;
    cloud.on("GET", "/cut", cut);
    const auto send = [&](std::string target, std::string method = "GET") {
      auto r = request(cloud, std::move(method), std::move(target));
      // The cloud's certificate can be verified only against the CA file it provides.
      if (tls) r.ca_file = cloud.ca_file();
      return http::send(r);
    };

    for (int round = 0; round < 2; ++round) {
      auto plain = send("/plain?round=" + std::to_string(round));
      ASSERT_TRUE(plain) << plain.error().message;
      EXPECT_EQ(plain->status, 201);
      EXPECT_EQ(plain->body, "hello");
      EXPECT_EQ(plain->header("content-type"), "text/plain");
    }
    auto head = send("/plain", "HEAD");
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 201);
    EXPECT_EQ(head->body, "");
    auto in_pieces = send("/paced");
    ASSERT_TRUE(in_pieces) << in_pieces.error().message;
    EXPECT_EQ(in_pieces->body, "abcdef");
    auto stream = send("/stream");
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->body, "first second");
    // The scripted reply set no content type, so this is the default for streamed replies.
    EXPECT_EQ(stream->header("content-type"), "text/event-stream");
    EXPECT_FALSE(send("/cut"));  // the body ends early
    EXPECT_EQ(send("/unscripted")->status, 404);
    // Two GETs with different queries and one HEAD: the log is filtered by path alone.
    EXPECT_EQ(cloud.requests_to("/plain").size(), 3u);
  }
}

TEST(FakeCloud, WebSocketPeerAnswersAndHearsTheClose) {
  FakeCloud cloud;
  std::mutex mutex;
  std::vector<std::string> seen;
  // The handlers don't run in step with the test's own code, so every access to the list takes the
  // lock.
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  cloud.on_websocket("/socket", WsHandlers{
                                    .on_open = [&](const std::shared_ptr<WsPeer>& peer,
                                                   const Recorded& r) {
                                      note("open " + r.target);
                                      peer->send("welcome");
                                    },
                                    .on_message = [&](const std::shared_ptr<WsPeer>& peer,
                                                      const std::string& text) {
                                      note("message " + text);
                                      peer->send("echo " + text);
                                    },
                                    .on_close = [&](const std::shared_ptr<WsPeer>&) { note("close"); },
                                });
  const auto rt = run_time();
  const auto port = std::to_string(cloud.port());
  // The lambda captures nothing on purpose: a coroutine copies its parameters into its own frame,
  // while captures stay in the lambda object and are gone when that is.
  block_on([](runtime::RunTime rt, std::string port) -> boost::asio::awaitable<void> {
    auto socket = co_await cdp::WebSocket::connect(rt.blocking, "ws://127.0.0.1:" + port + "/socket?x=1");
    EXPECT_TRUE(socket) << socket.error().message;
    // ASSERT_TRUE would use a plain return, which a coroutine doesn't allow, so the check and the
    // exit are separate.
    if (!socket) co_return;
    // One deadline covers both reads, so together they may take 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto welcome = co_await socket->next(deadline);
    EXPECT_EQ(welcome.kind, cdp::Incoming::Kind::text);
    EXPECT_EQ(welcome.payload, "welcome");
    EXPECT_TRUE(co_await socket->send_text("hi"));
    auto echo = co_await socket->next(deadline);
    EXPECT_EQ(echo.payload, "echo hi");
    co_await socket->close_now();
  }(rt, port));

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      // The lock ends with this block, before the sleep; held any longer, it would keep note()
      // from adding the "close" that the loop waits for.
      std::lock_guard lock(mutex);
      if (std::find(seen.begin(), seen.end(), "close") != seen.end()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never saw the close";
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  // The list holds only what the server's handlers noted, so "welcome" and the echo are not in it.
  // The query is part of the target here too.
  EXPECT_EQ(seen, (std::vector<std::string>{"open /socket?x=1", "message hi", "close"}));
}

}  // namespace
}  // namespace vorlix::testsupport
