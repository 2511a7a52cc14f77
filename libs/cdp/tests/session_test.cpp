/*
 * Drives the CDP client against a scripted fake peer and checks what goes over the connection and
 * what comes back to the caller. A typical test sets the peer's script with `on_message`, opens a
 * session, runs one coroutine to its end with `run`, and compares the result or the error's exact
 * text. Requests are numbered from 1 on each new session, so scripts can answer id 1 with fixed
 * text; that is why the table tests open a new peer and session for every case. Limits come from
 * `quick()` or `quick_connect()`, and a test that needs another reply limit changes its own copy.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../src/fail.h"
#include "support.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;

// A peer whose script answers each request; the session is opened on its browser path.
struct Peer {
  // Must stay above `url`: members are initialised in the order they are declared, and `url` asks
  // `fake` for its address.
  FakeDevtools fake;
  std::string url = fake.ws("/devtools/browser/6f1c1f4e-0000-4000-8000-000000000001");

  // Throws rather than asserts, because a gtest `ASSERT_` can only be used in a function that
  // returns void. The exception fails the test with the connection error's text, and no caller has
  // to check for a missing session.
  CdpSession connect(Limits limits = quick()) {
    auto session = run(cdp_connect(blocking(), url, limits));
    if (!session) throw std::runtime_error("no session: " + error_of(session));
    return std::move(*session);
  }
};

// Keys are sorted at every depth, also in objects inside arrays: `{"d":1,"c":2}` within `y` leaves
// as `{"c":2,"d":1}`. The second request shows the parameters that `cdp_eval` adds to the
// expression. The peer answers both with the bare result 1, which `cdp_eval` accepts although it
// has no `result` member.
TEST(SendRecv, WritesCompactRequestsWithSortedKeys) {
  Peer peer;
  peer.fake.on_message([](const std::string&, const Json& request) { return std::vector{reply(request, 1)}; });
  auto session = peer.connect();
  Json params = Json::parse(R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":"x"}})");
  ASSERT_TRUE(run(send_recv(session, "Page.navigate", params)));
  ASSERT_TRUE(run(cdp_eval(session, "1+1")));
  EXPECT_EQ(
      peer.fake.received(),
      (std::vector<std::string>{
          R"({"id":1,"method":"Page.navigate","params":{"a":{"b":"x","y":[{"c":2,"d":1}]},"z":1}})",
          R"({"id":2,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"1+1","returnByValue":true,"timeout":10000}})",
      }));
}

TEST(SendRecv, IdsMoveOnAfterAFailedRequest) {
  Peer peer;
  peer.fake.on_message([](const std::string&, const Json& request) {
    if (request.at("method") == "Nope.nope") {
      return std::vector{Send::json({{"id", request.at("id")}, {"error", {{"message", "no"}, {"code", -32601}}}})};
    }
    return std::vector{reply(request, "fine")};
  });
  auto session = peer.connect();
  // `next_id` tells the id the next request will take and does not use it up: it is 1 here, and 3
  // after one failed and one answered request.
  EXPECT_EQ(session.next_id(), 1u);
  auto failed = run(send_recv(session, "Nope.nope", Json::object()));
  // The error member is written with sorted keys too: the script gives `message` first, the text
  // has `code` first.
  EXPECT_EQ(error_of(failed), R"(CDP 错误 [Nope.nope]: {"code":-32601,"message":"no"})");
  auto second = run(send_recv(session, "Browser.getVersion", Json::object()));
  ASSERT_TRUE(second) << error_of(second);
  EXPECT_EQ(*second, "fine");
  EXPECT_EQ(session.next_id(), 3u);
  std::vector<Json> ids;
  for (const auto& text : peer.fake.received()) ids.push_back(Json::parse(text).at("id"));
  EXPECT_EQ(ids, (std::vector<Json>{1, 2}));
}

// One scripted answer and its outcome. Exactly one of `result` and `error` is set: the test looks
// at `error` only when `result` is empty, and dereferences it without a check.
struct Reply {
  std::string_view name;
  std::string_view sent;  // what the peer answers to request 1
  std::optional<std::string_view> result;
  std::optional<std::string_view> error;
};

constexpr Reply kReplies[] = {
    {"result is returned", R"({"id":1,"result":{"a":1}})", R"({"a":1})", {}},
    {"neither error nor result gives null", R"({"id":1})", "null", {}},
    {"error wins over a result",
     R"({"id":1,"result":{"a":1},"error":{"message":"bad"}})",
     {},
     R"(CDP 错误 [M.m]: {"message":"bad"})"},
    {"an error of null is still an error", R"({"id":1,"error":null})", {}, "CDP 错误 [M.m]: null"},
    {"duplicate keys: the last one counts", R"({"id":1,"result":1,"result":2})", "2", {}},
};

TEST(SendRecv, ReadsTheReplyOfItsId) {
  for (const auto& c : kReplies) {
    Peer peer;
    // The handler gets its own string, so it does not depend on the table entry or the loop
    // variable.
    const std::string sent(c.sent);
    peer.fake.on_message([sent](const std::string&, const Json&) { return std::vector{Send::text(sent)}; });
    auto session = peer.connect();
    auto got = run(send_recv(session, "M.m", Json::object()));
    if (c.result) {
      ASSERT_TRUE(got) << c.name << ": " << error_of(got);
      EXPECT_EQ(*got, Json::parse(*c.result)) << c.name;
    } else {
      // No separate check for failure is needed: `error_of` gives "<ok>" for a success, which
      // equals none of the expected texts.
      EXPECT_EQ(error_of(got), *c.error) << c.name;
    }
  }
}

// Everything before the last message must be skipped without ending the wait. An id counts only as
// an integer equal to the request's, so "1", -1 and 1.0 do not match, and a binary message is
// passed over even when its text would match. Each decoy with a result carries a different one, so
// a wrong match shows up in the final comparison.
TEST(SendRecv, PassesOverWhatDoesNotAnswerIt) {
  Peer peer;
  peer.fake.on_message([](const std::string&, const Json& request) {
    return std::vector{
        Send::json({{"method", "Page.loadEventFired"}, {"params", Json::object()}}),
        Send::json({{"id", 99}, {"result", "other id"}}),
        Send::text(R"({"id":"1","result":"string id"})"),
        Send::text(R"({"id":-1,"result":"negative"})"),
        Send::text(R"({"id":1.0,"result":"fraction"})"),
        Send::text("[1,2,3]"),
        Send::binary(R"({"id":1,"result":"binary"})"),
        Send::ping(),
        reply(request, "the answer"),
    };
  });
  auto session = peer.connect();
  auto got = run(send_recv(session, "M.m", Json::object()));
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(*got, "the answer");
}

// Only this request's success reply in the browser's shape is shown to the caller
// unread; what the caller knows is not read, everything else goes as send_recv.
TEST(SendRecvUnlessKnown, ShowsOnlyItsOwnReplyAndReadsWhatTheCallerDoesNotKnow) {
  struct Case {
    const char* name;
    std::vector<std::string> sent;  // the last one answers the request (id 1)
    bool known;                     // what the caller answers when shown a reply
    // The text the callback must have been given; none means it must not be called at all.
    std::optional<std::string> shown;
    std::optional<const char*> result;  // none: not read; else the result read
    std::optional<const char*> error;
  };
  // Ids 12 and 10 begin with the digit of the awaited id 1, so comparing only the leading text
  // `{"id":1` would show them by mistake. In the last two cases the caller would claim to know the
  // reply, yet it is read, because the callback is never asked.
  const Case cases[] = {
      {"a known reply is not read", {R"({"id":1,"result":{"v":1}})"}, true, R"({"id":1,"result":{"v":1}})", std::nullopt,
       std::nullopt},
      {"an unknown reply is read", {R"({"id":1,"result":{"v":1}})"}, false, R"({"id":1,"result":{"v":1}})", "{\"v\":1}",
       std::nullopt},
      {"events and other ids are passed over unseen",
       {R"({"method":"E.e","params":{}})", R"({"id":12,"result":"id 12"})", R"({"id":10,"result":"id 10"})",
        R"({"id":1,"result":"mine"})"},
       true, R"({"id":1,"result":"mine"})", std::nullopt, std::nullopt},
      {"another key order is read, never shown", {R"({"result":"late id","id":1})"}, true, std::nullopt, "\"late id\"",
       std::nullopt},
      {"an error reply is never shown", {R"({"id":1,"error":{"message":"no"}})"}, true, std::nullopt, std::nullopt,
       R"(CDP 错误 [M.m]: {"message":"no"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    const auto sent = c.sent;
    peer.fake.on_message([sent](const std::string&, const Json&) {
      std::vector<Send> out;
      for (const auto& text : sent) out.push_back(Send::text(text));
      return out;
    });
    auto session = peer.connect();
    std::vector<std::string> shown;
    // The callback's answer decides the outcome: true leaves the reply unread, false has it read
    // as `send_recv` would. The text is copied out, so the check below does not depend on how long
    // the view stays valid.
    auto got = run(send_recv_unless_known(session, "M.m", Json::object(), [&](std::string_view text) {
      shown.emplace_back(text);
      return c.known;
    }));
    if (c.error) {
      EXPECT_EQ(error_of(got), *c.error);
    } else {
      // Two layers: `got` says whether the request succeeded, `*got` whether a result was read. An
      // empty `*got` is a success whose reply the caller already knew.
      ASSERT_TRUE(got) << error_of(got);
      if (c.result) {
        ASSERT_TRUE(*got);
        EXPECT_EQ(**got, Json::parse(*c.result));
      } else {
        EXPECT_FALSE(*got);
      }
    }
    // Comparing whole vectors also catches a reply shown twice.
    EXPECT_EQ(shown, c.shown ? std::vector<std::string>{*c.shown} : std::vector<std::string>{});
  }
}

TEST(SendRecv, CloseFrameAndEndOfStreamAreTold) {
  struct Case {
    std::string_view name;
    Send how;
    CdpErrc kind;
    std::string_view error;
  };
  const Case cases[] = {
      {"close frame", Send::close(), CdpErrc::closed, "CDP 连接已关闭"},
      {"end of stream", Send::drop(), CdpErrc::dropped, "CDP 连接意外断开"},
  };
  for (const auto& c : cases) {
    Peer peer;
    peer.fake.on_message([how = c.how](const std::string&, const Json&) { return std::vector{how}; });
    auto session = peer.connect();
    auto got = run(send_recv(session, "M.m", Json::object()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(error_of(got), c.error) << c.name;
    // The connection is dead: nothing reconnects.
    auto later = run(send_recv(session, "M.later", Json::object()));
    ASSERT_FALSE(later) << c.name;
    // Whether the dead connection is noticed while writing the request or while waiting for its
    // reply is left open, so both kinds are accepted.
    EXPECT_TRUE(later.error().kind == CdpErrc::dropped || later.error().kind == CdpErrc::send)
        << c.name << ": " << error_of(later);
    run(close(std::move(session)));  // returns although the peer is gone
  }
}

// A timeout gives up one request, not the connection. Request 1 gets 20 events and no reply, so it
// ends at 300 ms. Request 2 is then answered by the late reply to id 1 followed by its own: the
// first must be skipped by its id, or "late" would be returned as the value of the second
// expression.
TEST(SendRecv, TimesOutAndStaysUsableWhileTheLateReplyIsSkipped) {
  Peer peer;
  peer.fake.on_message([](const std::string&, const Json& request) {
    if (request.at("id") == 1) {
      // Busy with events, never the reply.
      std::vector<Send> events(20, Send::json({{"method", "Runtime.consoleAPICalled"}, {"params", Json::object()}}));
      return events;
    }
    // The outer `result` is the protocol's reply member; the `result.value` inside it is what
    // `cdp_eval` unwraps.
    return std::vector{Send::json({{"id", 1}, {"result", {{"result", {{"value", "late"}}}}}}),
                       reply(request, {{"result", {{"value", "on time"}}}})};
  });
  Limits limits = quick();
  limits.reply = 300ms;
  auto session = peer.connect(limits);
  auto late = run(cdp_eval(session, "new Promise(() => {})"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, CdpErrc::timeout);
  EXPECT_EQ(late.error().method, "Runtime.evaluate");
  EXPECT_EQ(error_of(late), "CDP 超时（300ms）[Runtime.evaluate]");
  auto next = run(cdp_eval(session, "2"));
  ASSERT_TRUE(next) << error_of(next);
  EXPECT_EQ(*next, "on time");
  EXPECT_EQ(session.next_id(), 3u);
}

// Whole seconds are written in `s`, anything else in `ms`: 2000 ms gives "2s", while 1500 ms stays
// "1500ms" and is not rounded. The table builds the error by hand; the request at the end shows
// that a real timeout gives the same form.
TEST(SendRecv, TimeoutTextsNameTheLimitInForce) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {15s, "CDP 超时（15s）[M.m]"},
      {2s, "CDP 超时（2s）[M.m]"},
      {500ms, "CDP 超时（500ms）[M.m]"},
      {1500ms, "CDP 超时（1500ms）[M.m]"},
  };
  for (const auto& [limit, text] : cases) {
    const CdpError error{CdpErrc::timeout, "M.m", detail::limit_text(limit), {}};
    EXPECT_EQ(error.message(), text);
  }
  Peer peer;  // never answers
  Limits limits = quick();
  limits.reply = 200ms;
  auto session = peer.connect(limits);
  EXPECT_EQ(error_of(run(send_recv(session, "M.m", Json::object()))), "CDP 超时（200ms）[M.m]");
}

// The browser writes a string cut inside a surrogate pair as a lone escape, and nests
// values deeper than a strict reader allows: both are its replies all the same.
TEST(SendRecv, RepliesAreReadAsTheBrowserWritesThem) {
  std::string deep = "0";
  for (int k = 0; k < 200; ++k) deep = "[" + deep + "]";
  struct Case {
    std::string_view name;
    std::string sent;  // what the peer answers to request 1
    Json result;
  };
  const Case cases[] = {
      {"a lone leading surrogate", R"({"id":1,"result":{"value":"ok \ud83d"}})", {{"value", "ok \xef\xbf\xbd"}}},
      {"a lone trailing surrogate in an event first",
       R"({"method":"Runtime.consoleAPICalled","params":{"a":"\ude00"}})", nullptr},
      {"200 levels of nesting", R"({"id":1,"result":)" + deep + "}", Json::parse(deep, nullptr, true, false)},
  };
  for (const auto& c : cases) {
    Peer peer;
    const std::string sent = c.sent;
    peer.fake.on_message([sent](const std::string&, const Json& request) {
      // The second message answers the event case. In the other cases the first one already
      // answers, and a client that skipped it would return null instead of the expected value.
      return std::vector{Send::text(sent), reply(request, nullptr)};
    });
    Limits limits = quick();
    limits.reply = 60s;  // a dropped reply would hang until the test's own deadline
    auto session = peer.connect(limits);
    auto got = run(send_recv(session, "M.m", Json::object()));
    ASSERT_TRUE(got) << c.name << ": " << error_of(got);
    EXPECT_EQ(*got, c.result) << c.name;
  }
}

TEST(SendRecv, AnUnreadableReplyFailsAtOnceWithTheReadersText) {
  struct Case {
    std::string_view name;
    std::string sent;
    std::string_view error;
  };
  // Columns count bytes from 1. The text `{"id":1,"result":` takes 17, so the cut-off reply ends
  // at column 18 and the thousandth bracket stands at 17 + 1000 = 1017. The enclosing object is a
  // level itself, which makes that bracket level 1001. In the broken escape, column 29 is the
  // quote found where a third hex digit was due.
  const Case cases[] = {
      {"not JSON", "not json at all", "CDP 响应无法解析 [M.m]: expected ident at line 1 column 2"},
      {"cut off", R"({"id":1,"result":{)", "CDP 响应无法解析 [M.m]: EOF while parsing an object at line 1 column 18"},
      {"a broken escape", R"({"id":1,"result":"\ud800\u12"})",
       "CDP 响应无法解析 [M.m]: invalid escape at line 1 column 29"},
      {"deeper than 1000", R"({"id":1,"result":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
       "CDP 响应无法解析 [M.m]: recursion limit exceeded at line 1 column 1017"},
  };
  for (const auto& c : cases) {
    Peer peer;
    const std::string sent = c.sent;
    peer.fake.on_message([sent](const std::string&, const Json& request) {
      // A readable answer follows at once, so a client that passed over the unreadable text would
      // succeed with "after" and fail the test.
      return std::vector{Send::text(sent), reply(request, "after")};
    });
    Limits limits = quick();
    limits.reply = 60s;  // the failure must not wait for the limit
    auto session = peer.connect(limits);
    auto got = run(send_recv(session, "M.m", Json::object()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, CdpErrc::bad_reply) << c.name;
    EXPECT_EQ(error_of(got), c.error) << c.name;
  }
}

TEST(CdpEval, ValuesAndExceptions) {
  struct Case {
    std::string_view name;
    std::string_view result;  // the `result` member of the reply
    std::optional<std::string_view> value;
    std::optional<std::string_view> error;
  };
  // The presence of `exceptionDetails` decides, not its content: null still makes an error, even
  // beside a value. Without it, a missing `value` or a missing inner `result` both give null.
  const Case cases[] = {
      {"value", R"({"result":{"type":"number","value":4}})", "4", {}},
      {"undefined has no value", R"({"result":{"type":"undefined"}})", "null", {}},
      {"no result at all", R"({})", "null", {}},
      {"thrown",
       R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught","exceptionId":1}})",
       {},
       R"(JS 执行异常: {"exceptionId":1,"text":"Uncaught"})"},
      {"exceptionDetails of null still counts",
       R"({"result":{"value":1},"exceptionDetails":null})",
       {},
       "JS 执行异常: null"},
  };
  for (const auto& c : cases) {
    Peer peer;
    const Json result = Json::parse(c.result);
    peer.fake.on_message(
        [result](const std::string&, const Json& request) { return std::vector{reply(request, result)}; });
    auto session = peer.connect();
    auto got = run(cdp_eval(session, "x"));
    if (c.value) {
      ASSERT_TRUE(got) << c.name << ": " << error_of(got);
      EXPECT_EQ(*got, Json::parse(*c.value)) << c.name;
    } else {
      EXPECT_EQ(error_of(got), *c.error) << c.name;
    }
  }
}

TEST(Close, SendsACloseFrameAndDoesNotWaitForTheAnswer) {
  Peer peer;
  auto session = peer.connect();
  run(close(std::move(session)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // `close` may return before the peer has read the frame, so the peer is polled for up to 10 s.
  // The loop ends as soon as the frame is seen.
  while (!peer.fake.saw_close_frame() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(peer.fake.saw_close_frame());
}

TEST(CdpConnect, FailuresNameTheUrl) {
  FakeDevtools stalled;
  stalled.stall_handshake();
  const int closed_port = testsupport::free_port();
  struct Case {
    // Only a prefix is compared, since what follows "]: " can be the system's or the TLS library's
    // own wording.
    std::string name, endpoint, error_prefix;
  };
  const Case cases[] = {
      {"nothing listens", "ws://127.0.0.1:" + std::to_string(closed_port) + "/devtools/browser/x",
       "CDP WebSocket 连接失败 [ws://127.0.0.1:" + std::to_string(closed_port) + "/devtools/browser/x]: "},
      {"a page path with an http scheme is not looked up",
       "http://127.0.0.1:" + std::to_string(closed_port) + "/devtools/page/ABC",
       "CDP WebSocket 连接失败 [http://127.0.0.1:" + std::to_string(closed_port) + "/devtools/page/ABC]: URL error"},
      {"wss to a peer without TLS fails in the TLS handshake", "wss://" + stalled.address() + "/devtools/page/T",
       "CDP WebSocket 连接失败 [wss://" + stalled.address() + "/devtools/page/T]: "},
      {"a handshake that never comes ends at the connect limit", stalled.ws("/devtools/page/P"),
       "CDP WebSocket 连接失败 [" + stalled.ws("/devtools/page/P") + "]: The socket was closed due to a timeout"},
  };
  for (const auto& c : cases) {
    auto session = run(cdp_connect(blocking(), c.endpoint, quick_connect()));
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, CdpErrc::connect) << c.name;
    EXPECT_TRUE(error_of(session).starts_with(c.error_prefix)) << c.name << ": " << error_of(session);
  }
}

// A port above 65535 once wrapped around to a port below it.
TEST(CdpConnect, APortAbove65535IsRefusedNotWrapped) {
  FakeDevtools fake;
  // Adding 65536 makes a port that, cut to 16 bits, is the fake's own: 40000 becomes 105536, which
  // wraps back to 40000. A wrapped port would therefore reach the fake and leave an entry in
  // `upgrade_targets`.
  const std::string url = "ws://127.0.0.1:" + std::to_string(fake.port() + 65536) + "/devtools/page/P";
  auto session = run(cdp_connect(blocking(), url, quick()));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, CdpErrc::connect);
  EXPECT_EQ(error_of(session), "CDP WebSocket 连接失败 [" + url + "]: URL error: invalid port number");
  EXPECT_TRUE(fake.upgrade_targets().empty());

  // The highest port is a port.
  auto highest = run(cdp_connect(blocking(), "ws://127.0.0.1:65535/devtools/page/P", quick()));
  // Something may or may not listen on 65535, so success and any other failure both pass. The test
  // on `highest` comes first because a success has no error to read.
  EXPECT_TRUE(highest || highest.error().detail != "URL error: invalid port number") << error_of(highest);
}

// Host names are looked up on the pool the caller hands in, and the connect limit
// ends the wait for a lookup that does not come back.
TEST(CdpConnect, HostNamesAreLookedUpOnTheCallersPoolWithinTheConnectLimit) {
  FakeDevtools fake;
  const std::string url = "ws://localhost:" + std::to_string(fake.port()) + "/devtools/page/P";
  boost::asio::thread_pool pool(1);

  auto reached = run(cdp_connect(pool.get_executor(), url, quick()));
  ASSERT_TRUE(reached) << error_of(reached);
  run(close(std::move(*reached)));
  EXPECT_EQ(fake.upgrade_targets(), std::vector<std::string>{"/devtools/page/P"});

  // The pool's one thread is busy: the lookup cannot start.
  std::promise<void> release;
  // Holds the pool's only thread until `release` is set. The future is moved into the handler,
  // which must be `mutable` to own and use it.
  boost::asio::post(pool, [held = release.get_future()]() mutable { held.wait(); });
  auto stuck = run(cdp_connect(pool.get_executor(), url, quick_connect()));
  // Has to come before `pool.join()`, which would otherwise wait forever for the held thread.
  release.set_value();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(error_of(stuck), "CDP WebSocket 连接失败 [" + url + "]: The socket was closed due to a timeout");
  // Still the one entry from the first connection: the stuck attempt never got as far as the
  // handshake.
  EXPECT_EQ(fake.upgrade_targets().size(), 1u);
  pool.join();
}

TEST(SendRecv, AWriteThePeerNeverTakesEndsAtTheSendLimit) {
  Peer peer;
  peer.fake.stop_reading();
  auto session = peer.connect();
  // Far more than the socket buffers hold, so the write can only finish if the peer reads.
  auto got = run(send_recv(session, "Big.request", Json{{"blob", std::string(48u << 20, 'x')}}));
  // The text tells which limit ended it: a send failure at 500 ms, not the reply timeout, which
  // `quick()` sets to 30 s.
  EXPECT_EQ(error_of(got), "CDP 发送失败 [Big.request]: The socket was closed due to a timeout");
}

}  // namespace
}  // namespace vorlix::cdp
