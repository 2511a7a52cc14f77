/*
 * Checks what send() hands back for scripted replies, refused connections, expired time limits,
 * bodies over the cap and proxy settings. Most tests script a route on the fixture's FakeCloud,
 * build a request with get(), send it, and then compare both ends: the response or error text on
 * one side, the requests the cloud recorded on the other. A route has to be scripted before the
 * send, since an unscripted one is answered with 404. Recorded requests add up within a test, so a
 * loop that counts them clears them first. The static assertions settle at compile time which
 * requests can be built at all.
 */
#include "vorlix/http/client.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/refusing_port.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCloud;
using testsupport::RefusingPort;
using testsupport::Reply;

// 64 MiB, far above the bodies of the tests that use it, so the cap is not what ends their
// exchanges. BodyCapRefusesLongerBodies sets its own.
constexpr BodyCap kTestCap{64 << 20};

// A request names the cap on its reply body and its time limit: one without either does
// not compile, and waiting without a limit is said by name.
template <class T>
concept BuildsWithoutCap = requires { T{.url = "http://127.0.0.1/", .timeout = 1s}; };
template <class T>
concept BuildsWithoutLimit = requires { T{.url = "http://127.0.0.1/", .max_body = BodyCap{1}}; };
// The concepts take the type as a template parameter because an ill-formed expression yields false
// only when it depends on one; spelled with Request directly it would stop the build.
static_assert(!BuildsWithoutCap<Request>);
static_assert(!BuildsWithoutLimit<Request>);
static_assert(!std::is_default_constructible_v<Request>);
static_assert(!std::is_convertible_v<std::size_t, BodyCap>, "a bare number is not taken for a cap");
// The counterpart to the negated checks: those would also hold if a field were renamed, while this
// one then breaks.
static_assert(requires { Request{.url = "http://127.0.0.1/", .timeout = 1s, .max_body = BodyCap{1}}; });
static_assert(
    requires { Request{.url = "http://127.0.0.1/", .timeout = runtime::TimeLimit::none(), .max_body = BodyCap{1}}; });

// Used both where it must arrive (the authorization header) and where it must not show up (error
// texts).
constexpr std::string_view kToken = "secret-token-4711";

// Sets an environment variable (or removes it) for one scope.
class ScopedEnv {
 public:
  // An empty optional removes the variable, which is not the same as setting it to an empty
  // string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because the pointer from getenv may not survive a
    // later setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than left empty. Guards unwind in
  // reverse order, so nested ones for the same name also end at the first value.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly in the middle of another guard's
  // scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  Request get(std::string path) const {
    // The limit and the cap have to be given at construction, as Request has no default
    // constructor; the URL can follow.
    Request r{.timeout = 60s, .max_body = kTestCap};
    r.url = cloud.base() + path;
    return r;
  }

  // GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
  // over.
  FakeCloud cloud;
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  cloud.on("GET", "/v1/items", Reply{200, R"({"items":[]})", {{"X-Request-Id", "abc"}}});

  // The route is scripted without the query: it still matches, and the recorded target keeps the
  // query.
  auto response = send(get("/v1/items?page=2"));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->ok());
  EXPECT_EQ(response->body, R"({"items":[]})");
  EXPECT_EQ(response->header("X-REQUEST-ID"), "abc");
  // The script sets no content type, so this one comes from the fake cloud's own default.
  EXPECT_EQ(response->header("content-type"), "application/json");
  // Names arrive lower-cased whatever the server wrote.
  EXPECT_NE(std::ranges::find(response->headers, std::pair<std::string, std::string>{"x-request-id", "abc"}),
            response->headers.end());
  const auto recorded = cloud.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/v1/items?page=2");
}

TEST_F(HttpClientTest, SendsMethodAsWrittenWithItsBody) {
  struct Case {
    std::string_view name, method;
    // Tells "no body" apart from a body; the server sees an empty one for nullopt.
    std::optional<std::string> body;
    std::string_view expected_body;
  };
  const Case cases[] = {
      {"plain GET", "GET", std::nullopt, ""},
      {"POST with body", "POST", R"({"a":1})", R"({"a":1})"},
      {"POST without body", "POST", std::nullopt, ""},
      {"DELETE", "DELETE", std::nullopt, ""},
      {"extension method stays lower case", "get", std::nullopt, ""},
      {"GET carrying a body", "GET", "payload", "payload"},
      {"HEAD", "HEAD", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Without this the count of one below would fail from the second case on.
    cloud.clear_requests();
    // Registered under the same spelling that is sent, so "get" is a route of its own beside
    // "GET".
    cloud.on(std::string(c.method), "/echo", Reply::json(200, "{}"));
    Request request = get("/echo");
    request.method = std::string(c.method);
    request.body = c.body;

    auto response = send(request);

    ASSERT_TRUE(response) << c.name << ": " << response.error().message;
    EXPECT_EQ(response->status, 200) << c.name;
    const auto recorded = cloud.requests();
    ASSERT_EQ(recorded.size(), 1u) << c.name;
    const auto& seen = recorded[0];
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.body, c.expected_body) << c.name;
    // With an Expect header a client holds its body back until the server agrees, which costs an
    // extra wait.
    EXPECT_FALSE(seen.headers.contains("expect")) << c.name;
  }
}

TEST_F(HttpClientTest, JsonRequestCarriesCompactBodyAndContentType) {
  cloud.on("PUT", "/v1/profile", Reply::json(204, ""));

  auto response = send(Request::json("PUT", cloud.base() + "/v1/profile", json::Json{{"name", "a b"}, {"n", 1}}, kTestCap, 60s));

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 204);
  const auto seen = cloud.requests_to("/v1/profile");
  ASSERT_EQ(seen.size(), 1u);
  // Members keep insertion order, so "name" comes before "n", with no spaces between tokens; the
  // space inside "a b" stays.
  EXPECT_EQ(seen[0].body, R"({"name":"a b","n":1})");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
}

TEST_F(HttpClientTest, BearerTokenGoesIntoAuthorizationHeader) {
  cloud.on("GET", "/me", Reply::json(200, "{}"));
  Request request = get("/me");
  request.bearer = std::string(kToken);
  request.headers.emplace_back("X-Client", "desktop");

  ASSERT_TRUE(send(request));

  const auto seen = cloud.requests_to("/me");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(seen[0].headers.at("x-client"), "desktop");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesNotFailures) {
  // Scripting the same route again replaces its reply, so each round sees its own status. The
  // Location header goes with every one of them, but matters for 301.
  for (int status : {301, 401, 404, 418, 500, 503}) {
    cloud.on("GET", "/status", Reply{status, "failure body", {{"Location", "/elsewhere"}}});

    auto response = send(get("/status"));

    ASSERT_TRUE(response) << status << ": " << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_FALSE(response->ok()) << status;
    EXPECT_EQ(response->body, "failure body") << status;
  }
  // A redirect is handed back, never followed.
  EXPECT_TRUE(cloud.requests_to("/elsewhere").empty());
}

TEST_F(HttpClientTest, UnscriptedRouteAnswersNotFound) {
  auto response = send(get("/nowhere"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, R"({"error":"not scripted"})");
}

TEST(HttpClientErrors, ConnectionRefusedGivesClientText) {
  RefusingPort closed;
  Request request{.timeout = 60s, .max_body = kTestCap};
  request.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
  request.bearer = std::string(kToken);

  auto response = send(request);

  ASSERT_FALSE(response);
  const auto& text = response.error().message;
  // libcurl's own wording after the colon varies between versions; the address part does not.
  const auto expected = "Couldn't connect to server: Failed to connect to 127.0.0.1 port " + std::to_string(closed.port());
  // Only the stable front part is compared; the rest is printed on failure.
  EXPECT_TRUE(text.starts_with(expected)) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

// A limit that has already passed (zero, or a negative remainder) ends the exchange at
// once; it is never taken for "no limit".
TEST_F(HttpClientTest, TimeoutAgainstHangingReply) {
  cloud.on("POST", "/slow", Reply{.hang = true});
  const std::pair<std::string_view, runtime::TimeLimit> cases[] = {
      {"200 ms", 200ms}, {"zero", 0ms}, {"already passed", -5ms}};
  // libcurl itself reads a timeout of 0 as no timeout, so a zero passed straight through would
  // leave this request waiting on the hanging reply.
  for (const auto& [name, limit] : cases) {
    Request request = get("/slow");
    request.method = "POST";
    request.bearer = std::string(kToken);
    // Replaces the 60 s from get().
    request.timeout = limit;

    auto response = send(request);

    ASSERT_FALSE(response) << name;
    const auto& text = response.error().message;
    EXPECT_TRUE(text.starts_with("Timeout was reached")) << name << ": " << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
}

// A body over the cap ends the exchange as soon as its length is announced or its bytes
// pass the cap; a long time limit leaves a hang to the test's own deadline.
TEST_F(HttpClientTest, BodyCapRefusesLongerBodies) {
  // 102400 bytes, so the case one byte over has a cap of 102399, the number its error text names.
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::string_view name;
    Reply reply;
    std::size_t cap;
    std::optional<std::string_view> error;  // none: the whole body comes back
  };
  // The largest cap guards the comparison against wrapping: cap + 1 would be 0. In the last case
  // only 10 bytes arrive, well under the cap of 1000, so it is the announced length of 102400 that
  // must end the exchange.
  const Case cases[] = {
      {"exactly the cap", Reply::json(200, big), big.size(), {}},
      {"the largest cap", Reply::json(200, big), std::numeric_limits<std::size_t>::max(), {}},
      {"one byte over", Reply::json(200, big), big.size() - 1,
       "Response body larger than the limit of 102399 bytes"},
      {"announced, then silence", Reply{.status = 200, .body = big, .cut_after = 10, .stall_after_cut = true}, 1000,
       "Response body larger than the limit of 1000 bytes"},
  };
  for (const auto& c : cases) {
    cloud.on("GET", "/big", c.reply);
    Request request = get("/big");
    request.timeout = 60s;
    request.max_body = BodyCap{c.cap};
    auto response = send(request);
    if (!c.error) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message;
      EXPECT_EQ(response->body, big) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().message, *c.error) << c.name;
      // Callers can recognise this failure by the shared prefix without knowing the cap in the
      // text.
      EXPECT_TRUE(response.error().message.starts_with(kBodyTooLarge)) << c.name;
    }
  }
}

// Unlike an error status, a connection closed before any reply leaves no response to return.
TEST_F(HttpClientTest, DroppedConnectionIsAnError) {
  cloud.on("GET", "/drop", Reply{.drop = true});
  auto response = send(get("/drop"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().message.starts_with("Server returned nothing")) << response.error().message;
}

TEST_F(HttpClientTest, ProxyOffIgnoresEnvironmentProxy) {
  cloud.on("GET", "/direct", Reply::json(200, "{}"));
  RefusingPort dead_proxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_proxy.port());
  // libcurl reads the proxy for http URLs from the lower-case name only.
  ScopedEnv http_proxy("http_proxy", proxy);
  ScopedEnv all_proxy("ALL_PROXY", proxy);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  Request direct = get("/direct");
  auto response = send(direct);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);

  // The same request with the system's settings goes to the dead proxy, which shows
  // the environment above is in effect.
  Request via_system = get("/direct");
  via_system.proxy = Proxy::system;
  auto proxied = send(via_system);
  ASSERT_FALSE(proxied);
  // The dead proxy's port in the text shows where the connection was attempted.
  EXPECT_NE(proxied.error().message.find(std::to_string(dead_proxy.port())), std::string::npos)
      << proxied.error().message;
  // One request arrived, the direct one; the proxied one did not reach the cloud by another way.
  EXPECT_EQ(cloud.requests_to("/direct").size(), 1u);
}

}  // namespace
}  // namespace vorlix::http
