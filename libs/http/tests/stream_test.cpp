/*
 * Checks stream(), which passes a reply to handlers as it arrives instead of returning it whole.
 * Each test scripts a FakeCloud and runs stream(), mostly with the handlers of a Seen, then
 * compares what was recorded with the returned head or error. An error's stage tells how far the
 * exchange came: connect while there is no head yet, body once the head was handed over, handler
 * when a callback refused.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlix/http/client.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::Recorded;
using testsupport::Reply;

// What a stream handed to its handlers, in order.
struct Seen {
  std::vector<std::string> events;
  std::string body;
  std::optional<ReplyHead> head;

  // The handlers capture this, so the Seen must stay alive and in place until stream() returns.
  StreamHandlers handlers() {
    return StreamHandlers{
        .on_head = [this](const ReplyHead& h) -> Status {
          events.push_back("head " + std::to_string(h.status));
          head = h;
          return {};
        },
        .on_body = [this](std::string_view piece) -> Status {
          // A run of pieces counts as one event, because how the body is split depends on how the
          // bytes arrive. A head between or after pieces would still show.
          if (events.empty() || events.back() != "body") events.push_back("body");
          body.append(piece);
          return {};
        },
    };
  }
};

Request get(const FakeCloud& cloud, std::string path) {
  Request r{.timeout = 120s, .max_body = BodyCap{64 << 20}};
  r.url = cloud.base() + path;
  return r;
}

// Letters repeat every 26 bytes. As 65536 % 26 is 16, neighbouring 64 KiB blocks start on
// different letters, so swapped ones do not compare equal.
std::string big_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

TEST(HttpStream, HandsTheHeadOverBeforeTheBodyPieces) {
  FakeCloud cloud;
  // 3 MiB is 48 times the 64 KiB buffer asked for below, so the body cannot fit in one buffer.
  const auto body = big_body(3 * 1024 * 1024);
  cloud.on("GET", "/file", Reply{200, body, {{"Content-Type", "application/octet-stream"}}});
  Seen seen;
  auto head = stream(get(cloud, "/file"), seen.handlers(), StreamOptions{.buffer_size = 64 * 1024});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, body.size());
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 200", "body"}));
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.head->header("Content-Type"), "application/octet-stream");
}

TEST(HttpStream, ReplyWithoutBodyStillHasItsHead) {
  FakeCloud cloud;
  // An error status is a reply here too, so the call succeeds; with an empty body, on_body is not
  // called.
  cloud.on("GET", "/empty", Reply{416, "", {{"Content-Range", "bytes */10"}}});
  Seen seen;
  auto head = stream(get(cloud, "/empty"), seen.handlers());
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 416);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head 416"}));
  EXPECT_EQ(seen.head->header("content-range"), "bytes */10");
}

TEST(HttpStream, HandlerRefusalEndsTheExchangeWithItsOwnText) {
  FakeCloud cloud;
  cloud.on("GET", "/file", Reply{200, big_body(1024 * 1024)});
  // Only one handler is set; the other may stay empty. The refusal's text comes back unchanged,
  // with nothing added.
  StreamHandlers refuse_head{.on_head = [](const ReplyHead&) -> Status { return fail("not this one"); }};
  auto by_head = stream(get(cloud, "/file"), refuse_head);
  ASSERT_FALSE(by_head);
  EXPECT_EQ(by_head.error().stage, StreamError::Stage::handler);
  EXPECT_EQ(by_head.error().message, "not this one");

  StreamHandlers refuse_body{.on_body = [](std::string_view) -> Status { return fail("disk full"); }};
  auto by_body = stream(get(cloud, "/file"), refuse_body);
  ASSERT_FALSE(by_body);
  EXPECT_EQ(by_body.error().stage, StreamError::Stage::handler);
  EXPECT_EQ(by_body.error().message, "disk full");
}

TEST(HttpStream, BodyCutShortIsABodyFailureAfterTheHead) {
  FakeCloud cloud;
  const auto body = big_body(100000);
  Reply cut{200, body};
  // The head announces 100000 bytes but the connection ends after 4000. Those 4000 are still
  // handed over before the failure is reported, so a receiver can be left with a partial body.
  cut.cut_after = 4000;
  cloud.on("GET", "/file", cut);
  Seen seen;
  auto result = stream(get(cloud, "/file"), seen.handlers());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, StreamError::Stage::body) << result.error().message;
  EXPECT_EQ(seen.events.front(), "head 200");
  EXPECT_EQ(seen.body, body.substr(0, 4000));
}

TEST(HttpStream, StalledBodyIsEndedWithTheStallText) {
  FakeCloud cloud;
  Reply stalled{200, big_body(100000)};
  stalled.cut_after = 1000;
  // Keeps the connection open and silent after the cut, so the end comes from the stall limit and
  // not from a closed connection.
  stalled.stall_after_cut = true;
  cloud.on("GET", "/file", stalled);
  Seen seen;
  auto request = get(cloud, "/file");
  // Far below the 120 s overall limit, which therefore cannot be what ends the exchange. The error
  // text repeats this number.
  request.stall_timeout = 200ms;
  auto result = stream(request, seen.handlers());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, StreamError::Stage::body);
  EXPECT_EQ(result.error().message, "Transfer stalled: no data received for 200 ms");
  EXPECT_EQ(seen.body.size(), 1000u);
}

TEST(HttpStream, ServerThatNeverAnswersIsAConnectFailureAfterTheStall) {
  FakeCloud cloud;
  Reply hang;
  hang.hang = true;
  cloud.on("GET", "/file", hang);
  Seen seen;
  auto request = get(cloud, "/file");
  request.stall_timeout = 200ms;
  auto result = stream(request, seen.handlers());
  ASSERT_FALSE(result);
  // The stage is connect although the server was reached: what counts is that no head arrived.
  EXPECT_EQ(result.error().stage, StreamError::Stage::connect);
  EXPECT_TRUE(seen.events.empty());
}

TEST(HttpStream, RefusedProtocolIsAConnectFailure) {
  FakeCloud cloud;
  cloud.on("GET", "/file", Reply{200, "x"});
  // The cloud is reached by http, so allowing only https ends the exchange before any head. Empty
  // handlers are accepted.
  auto result = stream(get(cloud, "/file"), {}, StreamOptions{.protocols = "https"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().stage, StreamError::Stage::connect);
  EXPECT_NE(result.error().message.find("http"), std::string::npos) << result.error().message;
}

TEST(HttpStream, RangeRequestsAreAnsweredByTheFakeCloud) {
  FakeCloud cloud;
  const std::string body = "0123456789";
  // The lambda holds body by reference, so body must live as long as requests are answered.
  cloud.on("GET", "/file", FakeCloud::Handler([&](const Recorded& r) { return Reply::ranged(r, body); }));

  auto request = get(cloud, "/file");
  // Open-ended from offset 4: six bytes, offsets 4 to 9 of 10.
  request.headers.emplace_back("Range", "bytes=4-");
  Seen partial;
  auto head = stream(request, partial.handlers());
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(partial.body, "456789");
  EXPECT_EQ(head->header("content-range"), "bytes 4-9/10");

  // Offset 10 is one past the last byte, so nothing can be served and the reply names just the
  // total size. Assigning the list replaces the earlier Range header instead of adding a second
  // one.
  request.headers = {{"Range", "bytes=10-"}};
  Seen beyond;
  head = stream(request, beyond.handlers());
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 416);
  EXPECT_EQ(head->header("content-range"), "bytes */10");

  Seen whole;
  head = stream(get(cloud, "/file"), whole.handlers());
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(whole.body, body);
}

TEST(HttpStream, FollowsRedirectsOnlyWhenAsked) {
  FakeCloud cloud;
  cloud.on("GET", "/moved", Reply{302, "", {{"Location", "/file"}}});
  cloud.on("GET", "/file", Reply{200, "content"});
  Seen direct;
  // With default options the 302 itself is the result.
  auto head = stream(get(cloud, "/moved"), direct.handlers());
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 302);

  Seen followed;
  head = stream(get(cloud, "/moved"), followed.handlers(),
                StreamOptions{.redirect_protocols = "http", .max_redirects = 5});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  // The head of the 302 is not passed to the handlers; they see the final reply alone.
  EXPECT_EQ(followed.events, (std::vector<std::string>{"head 200", "body"}));
  EXPECT_EQ(followed.body, "content");
}

}  // namespace
}  // namespace vorlix::http
