#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../src/frame_cap.h"
#include "vorlix/runtime/timeout.h"
#include "support.h"

namespace vorlix::cdp {
namespace {

using namespace testkit;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A reply to request 1 of exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
  const std::string head = R"({"id":1,"result":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(SizeCaps, FramesUpTo16MiBAndMessagesUpTo64MiB) {
  struct Case {
    std::string_view name;
    std::size_t size, fragment;
    std::optional<std::string_view> error;  // none: taken
  };
  const Case cases[] = {
      {"one frame of 16 MiB", 16 * kMiB, 16 * kMiB, {}},
      {"one frame of 16 MiB and a byte", 16 * kMiB + 1, 16 * kMiB + 1, "CDP 消息超过大小上限（16 MiB）[Big.reply]"},
      {"40 MiB in frames of 10 MiB", 40 * kMiB, 10 * kMiB, {}},
      {"65 MiB in frames of 13 MiB", 65 * kMiB, 13 * kMiB, "CDP 消息超过大小上限（64 MiB）[Big.reply]"},
  };
  for (const auto& c : cases) {
    FakeDevtools fake;
    const auto size = c.size, fragment = c.fragment;
    fake.on_message([size, fragment](const std::string&, const Json&) {
      return std::vector{Send::fragmented(reply_of_size(size), fragment)};
    });
    // What is under test is the caps, not the time: moving tens of MiB through the
    // fake peer can take longer than the product's 15 s on a busy machine.
    Limits patient;
    patient.reply = 120s;
    auto session = run(cdp_connect(blocking(), fake.ws("/devtools/page/P"), patient));
    ASSERT_TRUE(session) << error_of(session);
    auto got = run(send_recv(*session, "Big.reply", Json::object()));
    if (!c.error) {
      ASSERT_TRUE(got) << c.name << ": " << error_of(got);
      EXPECT_EQ(got->get_ref<const std::string&>().size(), c.size - 20) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, CdpErrc::too_large) << c.name;
      EXPECT_EQ(error_of(got), *c.error) << c.name;
    }
  }
}

// The texts name the caps in force, and the connection is finished after such a reply.
TEST(SizeCaps, ConfiguredCapsAreNamedInTheError) {
  struct Case {
    std::string_view name;
    std::size_t max_message, max_frame, size, fragment;
    std::string_view error;
  };
  const Case cases[] = {
      {"one frame over the frame cap", 64 * 1024, 4 * 1024, 5000, 5000, "CDP 消息超过大小上限（4 KiB）[Big.reply]"},
      {"small frames over the message cap", 10000, 4 * 1024, 12000, 1000, "CDP 消息超过大小上限（10000 字节）[Big.reply]"},
      {"one frame over both caps", 3 * kMiB, 3 * kMiB, 3 * kMiB + 1, 3 * kMiB + 1, "CDP 消息超过大小上限（3 MiB）[Big.reply]"},
  };
  for (const auto& c : cases) {
    FakeDevtools fake;
    const auto size = c.size, fragment = c.fragment;
    fake.on_message([size, fragment](const std::string&, const Json&) {
      return std::vector{Send::fragmented(reply_of_size(size), fragment)};
    });
    Limits limits = quick();
    limits.reply = 60s;  // the cap ends the wait, not the limit
    limits.socket.max_message = c.max_message;
    limits.socket.max_frame = c.max_frame;
    auto session = run(cdp_connect(blocking(), fake.ws("/devtools/page/P"), limits));
    ASSERT_TRUE(session) << error_of(session);
    auto got = run(send_recv(*session, "Big.reply", Json::object()));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, CdpErrc::too_large) << c.name;
    EXPECT_EQ(error_of(got), c.error) << c.name;
    auto later = run(send_recv(*session, "M.later", Json::object()));
    ASSERT_FALSE(later) << c.name;
    EXPECT_TRUE(later.error().kind == CdpErrc::dropped || later.error().kind == CdpErrc::send)
        << c.name << ": " << error_of(later);
  }
}

std::string frame_head(std::uint64_t length, bool masked) {
  std::string head(1, '\x81');
  const char mask = masked ? '\x80' : '\0';
  if (length < 126) {
    head += static_cast<char>(mask | static_cast<char>(length));
  } else if (length <= 0xffff) {
    head += static_cast<char>(mask | 126);
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xff);
  } else {
    head += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
  }
  if (masked) head += std::string("\x01\x02\x03\x04", 4);
  return head;
}

TEST(FrameScanner, ReadsEveryLengthFormInAnyCut) {
  struct Case {
    std::string_view name;
    std::uint64_t length;
    bool masked;
    bool fits;
  };
  constexpr std::uint64_t kCap = 300;
  const Case cases[] = {
      {"7-bit length", 125, false, true},
      {"16-bit length", 300, false, true},
      {"16-bit length past the cap", 301, false, false},
      {"64-bit length past the cap", std::uint64_t{1} << 40, false, false},
      {"masked", 200, true, true},
      {"empty", 0, false, true},
  };
  const std::string reply_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  for (const auto& c : cases) {
    std::string stream = reply_head + frame_head(c.length, c.masked);
    if (c.fits) stream += std::string(c.length, 'p') + frame_head(3, false) + "abc";
    // Whole, and byte by byte.
    for (std::size_t piece : {stream.size(), std::size_t{1}}) {
      detail::FrameScanner scanner(kCap);
      bool fine = true;
      for (std::size_t at = 0; at < stream.size() && fine; at += piece) {
        const auto take = std::min(piece, stream.size() - at);
        fine = scanner.feed(reinterpret_cast<const unsigned char*>(stream.data() + at), take);
      }
      EXPECT_EQ(fine, c.fits) << c.name << " in pieces of " << piece;
    }
  }
}

// Messages follow one another on a connection, long and short, whole or in frames:
// each arrives exactly as sent, with nothing left over from the one before, also when
// every message is read into the storage of the one before (handed back) and watched
// while it arrives: the watch sees a text message's bytes once, in order, from its start.
TEST(WebSocket, EachMessageArrivesWholeAfterALongerOne) {
  const std::string big(300 * 1024, 'b');
  const std::vector<std::pair<Send, Incoming::Kind>> script = {
      {Send::text(big), Incoming::Kind::text},
      {Send::text("short"), Incoming::Kind::text},
      {Send::text(""), Incoming::Kind::text},
      {Send::fragmented(big + "!", 7000), Incoming::Kind::text},
      {Send::text(big + big), Incoming::Kind::text},
      {Send::binary("bin"), Incoming::Kind::binary},
      {Send::text("中文"), Incoming::Kind::text},
  };
  FakeDevtools fake;
  fake.on_message([&script](const std::string&, const Json&) {
    std::vector<Send> out;
    for (const auto& [send, kind] : script) out.push_back(send);
    return out;
  });
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "storage handed back, watched" : "plain");
    auto ws = run(WebSocket::connect(blocking(), fake.ws("/devtools/page/P"), quick().socket));
    ASSERT_TRUE(ws) << error_of(ws);
    ASSERT_TRUE(run(ws->send_text(R"({"id":1,"method":"M.m"})")));
    std::string spare;
    for (std::size_t i = 0; i < script.size(); ++i) {
      std::string watched;
      int starts = 0;
      Watch watch;
      if (reuse) {
        watch = [&](std::string_view bytes, bool first) {
          if (first) ++starts;
          watched.append(bytes);
        };
      }
      auto in = run(ws->next(std::chrono::steady_clock::now() + 60s, watch, std::move(spare)));
      ASSERT_EQ(in.kind, script[i].second) << "message " << i << ": " << in.payload;
      EXPECT_EQ(in.payload, script[i].first.payload) << "message " << i;
      if (reuse && in.kind == Incoming::Kind::text) {
        EXPECT_EQ(watched, in.payload) << "message " << i;
        EXPECT_EQ(starts, in.payload.empty() ? 0 : 1) << "message " << i;
      }
      if (reuse) spare = std::move(in.payload);
    }
    run(ws->close_now());
  }
}

// A wait ends at its own deadline or when its caller gives up, whichever deadline came
// before it; the read it started goes on and hands its frame to the next wait.
TEST(WebSocket, AWaitEndsAtItsDeadlineOrCancelAndItsReadServesTheNextWait) {
  FakeDevtools fake;
  fake.on_message([](const std::string& text, const Json&) {
    return text == "go" ? std::vector{Send::text("first"), Send::text("second")} : std::vector<Send>{};
  });
  auto ws = run(WebSocket::connect(blocking(), fake.ws("/devtools/page/P"), quick().socket));
  ASSERT_TRUE(ws) << error_of(ws);
  using Clock = std::chrono::steady_clock;

  // Far off, then given up by its caller: the wait ends at once with nothing.
  auto given_up = run([](WebSocket& ws) -> asio::awaitable<std::optional<Incoming>> {
    co_return co_await runtime::with_timeout(ws.next(Clock::now() + 24h), 50ms);
  }(*ws));
  EXPECT_FALSE(given_up);
  // A deadline before the one the connection last waited for still ends a wait.
  EXPECT_EQ(run(ws->next(Clock::now() + 100ms)).kind, Incoming::Kind::timeout);
  EXPECT_EQ(run(ws->next(Clock::now())).kind, Incoming::Kind::timeout);

  ASSERT_TRUE(run(ws->send_text("go")));
  for (std::string_view expected : {"first", "second"}) {
    auto in = run(ws->next(Clock::now() + 60s));
    ASSERT_EQ(in.kind, Incoming::Kind::text) << in.payload;
    EXPECT_EQ(in.payload, expected);
  }
  // A far deadline does not keep the next frames from their waits.
  ASSERT_TRUE(run(ws->send_text("go")));
  EXPECT_EQ(run(ws->next(Clock::now() + 24h)).payload, "first");
  EXPECT_EQ(run(ws->next(Clock::now() + 24h)).payload, "second");
  run(ws->close_now());
}

// Small requests are framed and masked by this client, larger ones by the WebSocket
// layer: at every edge of the frame's length forms and of that split, the peer reads
// exactly what was sent, in order.
TEST(WebSocket, RequestsReachThePeerWholeAtEveryLength) {
  FakeDevtools fake;
  fake.on_message([](const std::string& text, const Json&) { return std::vector{Send::text(std::to_string(text.size()))}; });
  auto ws = run(WebSocket::connect(blocking(), fake.ws("/devtools/page/P"), quick().socket));
  ASSERT_TRUE(ws) << error_of(ws);
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 4096, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 65535, 65536, 200000};
  std::vector<std::string> sent;
  for (const std::size_t size : sizes) {
    std::string payload(size, ' ');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    ASSERT_TRUE(run(ws->send_text(payload))) << size;
    auto answer = run(ws->next(std::chrono::steady_clock::now() + 60s));
    ASSERT_EQ(answer.kind, Incoming::Kind::text) << size;
    EXPECT_EQ(answer.payload, std::to_string(size));
    sent.push_back(std::move(payload));
  }
  EXPECT_EQ(fake.received(), sent);
  run(ws->close_now());
}

TEST(WebSocket, NotConnectedAfterClose) {
  FakeDevtools fake;
  auto ws = run(WebSocket::connect(blocking(), fake.ws("/devtools/page/P"), quick().socket));
  ASSERT_TRUE(ws) << error_of(ws);
  run(ws->close_now());
  EXPECT_FALSE(run(ws->send_text("{}")));
  EXPECT_EQ(run(ws->next(std::chrono::steady_clock::now() + 1s)).kind, Incoming::Kind::end);
}

}  // namespace
}  // namespace vorlix::cdp
