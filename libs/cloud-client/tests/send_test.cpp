
/*
 * Runs real calls against scripted local servers and checks both what the caller gets back and
 * what the server received. Most tests script their paths once and then repeat the same calls
 * through `call_in` for the blocking and the async form, while the stream tests call `stream`
 * directly with handlers. The servers' request records are shared by both forms, so a count covers
 * the two together unless the test clears the record at the start of a round.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forms.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"

namespace vorlix::cloud_client {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::RefusingPort;
using testsupport::FakeCloudOptions;
using ServerReply = testsupport::Reply;

constexpr std::string_view kToken = "secret-token-4711";

// Looks the name up in lower case and gives an empty text when the header was not sent, so a
// withheld token is checked by comparing with "".
std::string authorization(const testsupport::Recorded& r) {
  auto it = r.headers.find("authorization");
  return it == r.headers.end() ? "" : it->second;
}

TEST(CloudSend, ReplyOfA2xxKeepsStatusHeadersAndBody) {
  FakeCloud cloud;
  cloud.on("POST", "/api/v1/items", ServerReply{201, R"({"id":7})", {{"X-Request-Id", "r1"}}});
  for (auto form : kForms) {
    // The base carries `/api/v1` and the call names only `items`; the scripted path answers only
    // if the two are joined.
    auto reply = call_in(form, Endpoint(cloud.base() + "/api/v1"),
                         Call::post_json({"items"}, json::Json{{"name", "a"}}).with_bearer(std::string(kToken)));
    ASSERT_TRUE(reply) << form_name(form) << ": " << describe(reply.error());
    EXPECT_EQ(reply->status, 201);
    // The server sends `X-Request-Id`, so this lookup also shows that header names match whatever
    // their case.
    EXPECT_EQ(reply->header("x-request-id"), "r1");
    EXPECT_EQ(reply->json_object().value()["id"], 7);
  }
  // The record was not cleared between the forms, so the blocking and the async request are both
  // checked here.
  for (const auto& seen : cloud.requests()) {
    EXPECT_EQ(seen.body, R"({"name":"a"})");
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(authorization(seen), "Bearer " + std::string(kToken));
  }
}

// Every way a call can fail arrives as its kind, with the status and the cloud's code.
TEST(CloudSend, EachFailureHasItsKind) {
  FakeCloud cloud;
  cloud.on("GET", "/throttled", ServerReply::json(429, R"({"code":"SLOW_DOWN"})"));
  cloud.on("GET", "/server", ServerReply{503, "<html>maintenance</html>", {{"Content-Type", "text/html"}}});
  cloud.on("GET", "/unauthorized", ServerReply::json(401, R"({"code":"TOKEN_EXPIRED"})"));
  cloud.on("GET", "/conflict", ServerReply::json(409, R"({"code":"SNAPSHOT_CONFLICT","message":"m"})"));
  cloud.on("GET", "/not-json", ServerReply{200, "<html>", {{"Content-Type", "text/html"}}});
  cloud.on("GET", "/dropped", ServerReply{.drop = true});
  // Both cut replies stop after 10 of 1000 bytes. On the 200 that makes the call a `network`
  // failure with status 0; on the 500 the status already tells the failure, so it stays `server`
  // with 500.
  ServerReply cut = ServerReply::json(200, std::string(1000, 'x'));
  cut.cut_after = 10;
  cloud.on("GET", "/cut", cut);
  ServerReply cut_error = ServerReply::json(500, std::string(1000, 'x'));
  cut_error.cut_after = 10;
  cloud.on("GET", "/cut-error", cut_error);
  RefusingPort refusing;
  // Its certificate is not given to the endpoint in the table, so the call must fail before any
  // HTTP status exists: `network` with status 0.
  FakeCloud tls(FakeCloudOptions{.tls = true});

  struct Case {
    std::string_view name;
    Endpoint endpoint;
    std::string path;
    CloudErrc kind;
    int status;
    std::string_view code;
  };
  const Endpoint plain(cloud.base());
  const std::vector<Case> cases = {
      {"429", plain, "throttled", CloudErrc::throttled, 429, "SLOW_DOWN"},
      {"503", plain, "server", CloudErrc::server, 503, ""},
      {"401", plain, "unauthorized", CloudErrc::unauthorized, 401, "TOKEN_EXPIRED"},
      {"409 with code", plain, "conflict", CloudErrc::rejected, 409, "SNAPSHOT_CONFLICT"},
      {"unscripted 404", plain, "nowhere", CloudErrc::rejected, 404, ""},
      {"error body cut short keeps its status", plain, "cut-error", CloudErrc::server, 500, ""},
      {"connection closed without a reply", plain, "dropped", CloudErrc::network, 0, ""},
      {"2xx body cut short", plain, "cut", CloudErrc::network, 0, ""},
      {"connection refused", Endpoint("http://127.0.0.1:" + std::to_string(refusing.port())), "x",
       CloudErrc::network, 0, ""},
      {"certificate not trusted", Endpoint(tls.base()), "x", CloudErrc::network, 0, ""},
  };
  for (auto form : kForms) {
    for (const auto& c : cases) {
      auto reply = call_in(form, c.endpoint, Call::get({c.path}).with_bearer(std::string(kToken)));
      ASSERT_FALSE(reply) << form_name(form) << " " << c.name;
      EXPECT_EQ(reply.error().kind, c.kind) << form_name(form) << " " << c.name << ": " << describe(reply.error());
      EXPECT_EQ(reply.error().status, c.status) << form_name(form) << " " << c.name;
      EXPECT_EQ(reply.error().code, c.code) << form_name(form) << " " << c.name;
      // Each of these calls carries the token, so an error text that quoted the request's headers
      // would be caught here.
      EXPECT_EQ(reply.error().detail.find(kToken), std::string::npos) << form_name(form) << " " << c.name;
    }
    // The 10 bytes that did arrive are dropped instead of being passed on as the detail, while the
    // complete conflict body below is kept byte for byte.
    auto cut_short = call_in(form, plain, Call::get({"cut-error"}));
    EXPECT_EQ(cut_short.error().detail, "") << form_name(form) << ": half an error body is none";
    auto conflict = call_in(form, plain, Call::get({"conflict"}));
    EXPECT_EQ(conflict.error().detail, R"({"code":"SNAPSHOT_CONFLICT","message":"m"})") << form_name(form);
    // A 200 with an HTML body is a successful call; `bad_reply` appears only once the caller asks
    // for the body as JSON.
    auto not_json = call_in(form, plain, Call::get({"not-json"}));
    ASSERT_TRUE(not_json) << form_name(form);
    EXPECT_EQ(not_json->json().error().kind, CloudErrc::bad_reply) << form_name(form);
  }
}

TEST(CloudSend, TrustsTheEndpointsCertificates) {
  FakeCloud tls(FakeCloudOptions{.tls = true});
  tls.on("GET", "/ok", ServerReply::json(200, "{}"));
  for (auto form : kForms) {
    // The same kind of server fails as `network` in the table above; naming its certificate file
    // is what makes this call succeed.
    auto reply = call_in(form, Endpoint(tls.base(), {.ca_file = tls.ca_file()}), Call::get({"ok"}));
    EXPECT_TRUE(reply) << form_name(form) << ": " << describe(reply.error());
  }
}

// The limit holds however the cloud stalls: an answer that never comes, or a body that
// trickles in a byte at a time.
TEST(CloudSend, EveryCallEndsAtItsTimeLimit) {
  FakeCloud cloud;
  cloud.on("GET", "/silent", ServerReply{.hang = true});
  ServerReply drip{.status = 200};
  // 200 pieces 500 ms apart need about 100 seconds, far beyond the limits used below. Bytes keep
  // arriving all the while, so a timer that restarts with each piece would not end the call; the
  // limit has to cover the whole exchange.
  drip.pieces = std::vector<std::string>(200, "x");
  drip.piece_gap = 500ms;
  cloud.on("GET", "/drip", drip);
  ServerReply drip_error{.status = 500};
  drip_error.pieces = std::vector<std::string>(200, "x");
  drip_error.piece_gap = 500ms;
  cloud.on("GET", "/drip-error", drip_error);
  const Endpoint endpoint(cloud.base(), {.default_limit = 1500ms});
  for (auto form : kForms) {
    for (std::string path : {"silent", "drip"}) {
      auto reply = call_in(form, endpoint, Call::get({path}));
      ASSERT_FALSE(reply) << form_name(form) << " " << path;
      EXPECT_EQ(reply.error().kind, CloudErrc::timeout) << form_name(form) << " " << path;
    }
    // This endpoint sets no limit of its own, so the one second named by the call is what is
    // tested here, where the loop above relied on the endpoint's default.
    auto named = call_in(form, Endpoint(cloud.base()), Call::get({"drip"}).with_limit(1s));
    ASSERT_FALSE(named) << form_name(form);
    EXPECT_EQ(named.error().kind, CloudErrc::timeout) << form_name(form);
    // The error reply's status is what the caller learns, even when its body never ends.
    auto error_reply = call_in(form, endpoint, Call::get({"drip-error"}));
    ASSERT_FALSE(error_reply) << form_name(form);
    EXPECT_EQ(error_reply.error().kind, CloudErrc::server) << form_name(form);
  }
}

TEST(CloudSend, BodyOverTheCapIsRefusedWhileItArrives) {
  FakeCloud cloud;
  ServerReply endless{.status = 200};
  // One 16 KiB piece is sent over and over. Four of them make exactly 65536 bytes, so the fifth
  // passes the cap, and the call must end there because the body has no end to wait for.
  endless.pieces = {std::string(16 * 1024, 'x')};
  endless.endless = true;
  cloud.on("GET", "/endless", endless);
  // 70000 spaces and the two bytes of `{}` make 70002, over the cap of 65536. The next script's
  // 65534 + 2 = 65536 lands exactly on it and must still be accepted.
  cloud.on("GET", "/announced", ServerReply::json(200, std::string(70000, ' ') + "{}"));
  cloud.on("GET", "/fits", ServerReply::json(200, std::string(65534, ' ') + "{}"));
  ServerReply endless_error{.status = 502};
  endless_error.pieces = {std::string(16 * 1024, 'x')};
  endless_error.endless = true;
  cloud.on("GET", "/endless-error", endless_error);
  // Generous: only the cap may end these calls.
  const Endpoint endpoint(cloud.base(), {.default_limit = 10min});
  for (auto form : kForms) {
    for (std::string path : {"endless", "announced"}) {
      auto reply = call_in(form, endpoint, Call::get({path}).with_max_body(65536));
      ASSERT_FALSE(reply) << form_name(form) << " " << path;
      EXPECT_EQ(reply.error().kind, CloudErrc::too_large) << form_name(form) << " " << path;
    }
    auto fits = call_in(form, endpoint, Call::get({"fits"}).with_max_body(65536));
    ASSERT_TRUE(fits) << form_name(form) << ": " << describe(fits.error());
    EXPECT_EQ(fits->body.size(), 65536u);
    // An error body past the limit does not turn the failure into `too_large`: the kind stays
    // `server` and the detail holds the first 64 KiB.
    auto error_reply = call_in(form, endpoint, Call::get({"endless-error"}));
    ASSERT_FALSE(error_reply) << form_name(form);
    EXPECT_EQ(error_reply.error().kind, CloudErrc::server) << form_name(form);
    EXPECT_EQ(error_reply.error().detail.size(), 64u * 1024) << form_name(form);
  }
}

// The token is the user's: it goes to the endpoint's own origin and nowhere else,
// whether the call names another origin or the cloud redirects there.
TEST(CloudSend, BearerGoesOnlyToTheEndpointsOrigin) {
  FakeCloud cloud;
  FakeCloud other;
  cloud.on("GET", "/api/v1/here", ServerReply::json(200, "{}"));
  cloud.on("GET", "/api/v1/away", ServerReply{302, "", {{"Location", other.base() + "/landing"}}});
  cloud.on("GET", "/api/v1/inside", ServerReply{307, "", {{"Location", "/api/v1/here"}}});
  // The same server and port, but with the host written as `localhost`. The origin is compared by
  // name, so this redirect counts as leaving it.
  cloud.on("GET", "/api/v1/by-name", ServerReply{302, "", {{"Location", "http://localhost:" + std::to_string(cloud.port()) + "/api/v1/here"}}});
  other.on("GET", "/landing", ServerReply::json(200, R"({"at":"other"})"));
  other.on("GET", "/direct", ServerReply::json(200, "{}"));
  const Endpoint endpoint(cloud.base() + "/api/v1");
  // Works on its own copy of the call and adds the token to every one. `http` has to be allowed
  // explicitly because the servers here speak plain HTTP; without it a followed redirect ends as
  // `invalid_request`, as the next test shows.
  auto follow = [](Call call) {
    call.max_redirects = 3;
    call.redirect_protocols = "http";
    return call.with_bearer(std::string(kToken));
  };
  for (auto form : kForms) {
    cloud.clear_requests();
    other.clear_requests();
    auto away = call_in(form, endpoint, follow(Call::get({"away"})));
    ASSERT_TRUE(away) << form_name(form) << ": " << describe(away.error());
    EXPECT_EQ(away->body, R"({"at":"other"})");
    auto direct = call_in(form, endpoint, follow(Call::get_url(other.base() + "/direct")));
    ASSERT_TRUE(direct) << form_name(form) << ": " << describe(direct.error());
    // One request for `/landing` and one for `/direct`. The count must be asserted first, since
    // the loop below would pass on an empty record.
    ASSERT_EQ(other.requests().size(), 2u) << form_name(form);
    for (const auto& seen : other.requests()) EXPECT_EQ(authorization(seen), "") << form_name(form) << " " << seen.path;
    // The first hop did carry the token, so its absence at the other server comes from the change
    // of origin and not from a call sent without it.
    EXPECT_EQ(authorization(cloud.requests_to("/api/v1/away").at(0)), "Bearer " + std::string(kToken));

    cloud.clear_requests();
    auto inside = call_in(form, endpoint, follow(Call::get({"inside"})));
    ASSERT_TRUE(inside) << form_name(form) << ": " << describe(inside.error());
    auto by_name = call_in(form, endpoint, follow(Call::get({"by-name"})));
    ASSERT_TRUE(by_name) << form_name(form) << ": " << describe(by_name.error());
    // Each call finishes before the next begins, so `here[0]` comes from the `inside` redirect and
    // `here[1]` from `by-name`.
    const auto here = cloud.requests_to("/api/v1/here");
    ASSERT_EQ(here.size(), 2u) << form_name(form);
    EXPECT_EQ(authorization(here[0]), "Bearer " + std::string(kToken)) << form_name(form) << " same origin";
    EXPECT_EQ(authorization(here[1]), "") << form_name(form) << " another host name for the same server";
  }
}

TEST(CloudSend, RedirectsAreFollowedOnlyWhenTheCallAsks) {
  FakeCloud cloud;
  cloud.on("GET", "/moved", ServerReply{302, "", {{"Location", "/there"}}});
  cloud.on("GET", "/there", ServerReply::json(200, "{}"));
  cloud.on("GET", "/loop", ServerReply{302, "", {{"Location", "/loop"}}});
  for (auto form : kForms) {
    auto unfollowed = call_in(form, Endpoint(cloud.base()), Call::get({"moved"}));
    ASSERT_FALSE(unfollowed) << form_name(form);
    EXPECT_EQ(unfollowed.error().kind, CloudErrc::rejected);
    EXPECT_EQ(unfollowed.error().status, 302);
    Call looping = Call::get({"loop"});
    looping.max_redirects = 2;
    looping.redirect_protocols = "http";
    auto loop = call_in(form, Endpoint(cloud.base()), looping);
    ASSERT_FALSE(loop) << form_name(form);
    EXPECT_EQ(loop.error().status, 302);
    // `redirect_protocols` keeps its default here, so the hop to a plain HTTP address is refused
    // even though two redirects are allowed.
    Call https_only = Call::get({"moved"});
    https_only.max_redirects = 2;
    auto refused = call_in(form, Endpoint(cloud.base()), https_only);
    ASSERT_FALSE(refused) << form_name(form);
    EXPECT_EQ(refused.error().kind, CloudErrc::invalid_request) << describe(refused.error());
  }
  // The first request and two followed redirects make 3 per form, and two forms make 6. The last
  // 302 is then returned as the error.
  EXPECT_EQ(cloud.requests_to("/loop").size(), 6u);
  // Neither the call that does not follow nor the one refused for its protocol may reach the
  // target.
  EXPECT_TRUE(cloud.requests_to("/there").empty());
}

TEST(CloudStream, HandsTheBodyOverAndEndsAtTheCap) {
  FakeCloud cloud;
  cloud.on("GET", "/file", ServerReply{200, "0123456789", {{"Content-Type", "application/octet-stream"}}});
  ServerReply endless{.status = 200};
  endless.pieces = {std::string(16 * 1024, 'x')};
  endless.endless = true;
  cloud.on("GET", "/endless", endless);
  cloud.on("GET", "/gone", ServerReply::json(404, R"({"code":"NOPE"})"));
  const Endpoint endpoint(cloud.base(), {.default_limit = 10min});

  std::string body;
  std::vector<int> heads;
  // The handlers write into `body` and `heads` by reference and serve three calls in a row, so
  // both keep growing from one call to the next.
  StreamHandlers handlers{
      .on_head = [&](const Head& head) -> Status {
        heads.push_back(head.status);
        return {};
      },
      .on_body = [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
      },
  };
  auto head = stream(endpoint, Call::get({"file"}), handlers);
  ASSERT_TRUE(head);
  EXPECT_EQ(body, "0123456789");
  // The stream form judges no status: the caller's head handler sees the 404.
  head = stream(endpoint, Call::get({"gone"}), handlers);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  // Checked before the endless call, whose own 200 would add a third entry.
  EXPECT_EQ(heads, (std::vector<int>{200, 404}));

  // The cap is 1 MiB, which is 64 pieces of 16 KiB, so the 65th goes over it. By then the head has
  // been handed over, and `head_seen` tells the caller so.
  auto over = stream(endpoint, Call::get({"endless"}).with_max_body(1 << 20), handlers);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error.kind, CloudErrc::too_large);
  EXPECT_TRUE(over.error().head_seen);

  // A failure returned by a handler ends the call and comes back in `refused` with the handler's
  // own message.
  StreamHandlers refusing{.on_head = [](const Head&) -> Status { return fail("not this one"); }};
  auto refused = stream(endpoint, Call::get({"file"}), refusing);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().refused);
  EXPECT_EQ(refused.error().refused->message, "not this one");
}

TEST(CloudStream, StallAndTimeLimitEndTheCall) {
  FakeCloud cloud;
  ServerReply drip{.status = 200};
  drip.pieces = std::vector<std::string>(200, "x");
  drip.piece_gap = 500ms;
  cloud.on("GET", "/drip", drip);
  cloud.on("GET", "/silent", ServerReply{.hang = true});
  const Endpoint endpoint(cloud.base(), {.default_limit = 10min});
  Call stalled = Call::get({"silent"});
  // The endpoint allows ten minutes, so only the 300 ms without data can end this call in time.
  stalled.stall = 300ms;
  auto stall = stream(endpoint, stalled, {});
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().error.kind, CloudErrc::timeout);
  // Here data arrives every 500 ms, and it is the one-second limit on the whole call that ends it.
  auto limited = stream(endpoint, Call::get({"drip"}).with_limit(1s), {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().error.kind, CloudErrc::timeout);
}

}  // namespace
}  // namespace vorlix::cloud_client
