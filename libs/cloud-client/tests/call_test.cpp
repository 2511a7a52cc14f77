/*
 * Checks how the parts of a call become a URL and how an endpoint reads its base. Most tests walk
 * a table of cases and compare exact strings, with the case's name or URL printed on failure. The
 * path segment test also sends each call to a fake cloud, to compare what was built with what
 * arrived.
 */
#include "vorlix/cloud_client/call.h"

#include <gtest/gtest.h>

#include "vorlix/cloud_client/api_root.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/testsupport/fake_cloud.h"

namespace vorlix::cloud_client {
namespace {

using testsupport::FakeCloud;

// What an id may hold never leaves its segment: the cloud sees one segment, in the
// place the caller put it.
TEST(CloudCall, PathSegmentsAreAlwaysOneEncodedSegment) {
  struct Case {
    std::string_view name, segment, sent;
  };
  constexpr Case kCases[] = {
      {"plain id", "acc-1_x.y~z", "acc-1_x.y~z"},
      {"slash", "a/b", "a%2Fb"},
      {"dot dot", "..", "%2E%2E"},
      {"dot", ".", "%2E"},
      {"dots inside a name stay", "v1..2", "v1..2"},
      {"question mark", "a?b=c", "a%3Fb%3Dc"},
      {"hash", "a#frag", "a%23frag"},
      {"percent", "100%", "100%25"},
      {"space and plus", "a b+c", "a%20b%2Bc"},
      {"non-ASCII", "店铺", "%E5%BA%97%E9%93%BA"},
      {"backslash", "a\\..\\b", "a%5C..%5Cb"},
  };
  FakeCloud cloud;
  // The trailing "/" is there on purpose: the expected paths hold a single slash after "v1", so
  // the base must have dropped it.
  const Endpoint endpoint(cloud.base() + "/api/v1/");
  for (const auto& c : kCases) {
    // All cases share one cloud, so its record is emptied first; otherwise the count of 1 below
    // would fail from the second case on.
    cloud.clear_requests();
    // Only the request matters here: no route is set up for these paths, and the reply is not
    // checked.
    auto reply = send(endpoint, Call::get({"accounts", c.segment, "runtime"}));
    const auto expected = "/api/v1/accounts/" + std::string(c.sent) + "/runtime";
    // url_of shows what the client built, and the recorded target shows that nothing on the way
    // rewrote it, for example by resolving "..".
    EXPECT_EQ(url_of(endpoint, Call::get({"accounts", c.segment, "runtime"})), cloud.base() + expected) << c.name;
    // Stops the test when nothing arrived, since the next check reads the first entry.
    ASSERT_EQ(cloud.requests().size(), 1u) << c.name;
    EXPECT_EQ(cloud.requests()[0].target, expected) << c.name;
  }
}

TEST(CloudCall, QueryNamesAndValuesAreAlwaysEncoded) {
  struct Case {
    std::string_view name, value, sent;
  };
  // An empty value still sends its name and "=", so the cloud can tell it from a parameter that
  // was not given.
  constexpr Case kCases[] = {
      {"plain", "abc", "?k=abc"},
      {"ampersand and equals", "a&b=c", "?k=a%26b%3Dc"},
      {"hash", "x#y", "?k=x%23y"},
      {"plus and space", "a+b c", "?k=a%2Bb%20c"},
      {"empty", "", "?k="},
  };
  const Endpoint endpoint("https://api.vorlix.test/api/v1");
  for (const auto& c : kCases) {
    EXPECT_EQ(url_of(endpoint, Call::get({"otp"}).with_query("k", std::string(c.value))),
              "https://api.vorlix.test/api/v1/otp" + std::string(c.sent))
        << c.name;
  }
  // The space in the name is encoded like one in a value, and the second parameter is joined with
  // "&".
  EXPECT_EQ(url_of(endpoint, Call::get({"otp"}).with_query("a b", "1").with_query("c", "2")),
            "https://api.vorlix.test/api/v1/otp?a%20b=1&c=2");
}

// A location the cloud handed out: its own URL elsewhere, or a path below the base.
TEST(CloudCall, ALocationIsItsOwnUrlOrAPathBelowTheBase) {
  struct Case {
    std::string_view name, location, url;
  };
  constexpr Case kCases[] = {
      {"path", "/files/1", "https://core.vorlix.test/files/1"},
      {"path without its slash", "files/1", "https://core.vorlix.test/files/1"},
      {"empty", "", "https://core.vorlix.test/"},
      {"https elsewhere", "https://cdn.vorlix.test/a.zip", "https://cdn.vorlix.test/a.zip"},
      {"http, capitals", "HTTP://cdn.vorlix.test/a.zip", "HTTP://cdn.vorlix.test/a.zip"},
      // A path that only starts with the letters of a scheme is still a path.
      {"httpish path", "httpfiles/1", "https://core.vorlix.test/httpfiles/1"},
  };
  // The base loses its trailing "/" here, so "/files/1" and "files/1" both end up with one slash.
  const Endpoint endpoint("https://core.vorlix.test/");
  for (const auto& c : kCases) EXPECT_EQ(location_url(endpoint, c.location), c.url) << c.name;
}

TEST(CloudEndpoint, OriginIsSchemeHostAndPort) {
  struct Case {
    std::string_view name, base, origin;
  };
  // The last three have no origin for different reasons: a scheme other than http(s), no scheme at
  // all, and no text.
  constexpr Case kCases[] = {
      {"default port left out", "https://API.vorlix.test:443/api/v1/", "https://api.vorlix.test"},
      {"other port kept", "http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
      {"not http", "ftp://files.vorlix.test/", ""},
      {"not a URL", "api.vorlix.test/api/v1", ""},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    const Endpoint endpoint(c.base);
    EXPECT_EQ(endpoint.origin(), c.origin) << c.name;
    EXPECT_EQ(endpoint.valid(), !c.origin.empty()) << c.name;
  }
  // All trailing slashes are dropped, not just one.
  EXPECT_EQ(Endpoint("https://api.vorlix.test/api/v1///").base(), "https://api.vorlix.test/api/v1");
}

TEST(CloudEndpoint, SameOriginNeedsSchemeHostAndPortAlike) {
  const Endpoint endpoint("https://api.vorlix.test/api/v1");
  struct Case {
    std::string_view url;
    bool same;
  };
  // Two hosts only look like the API's: in one its name is the start of a longer host, in the
  // other it is user information before "@" and the host is evil.example. Comparing text prefixes
  // would accept both. The relative path has no origin to compare.
  constexpr Case kCases[] = {
      {"https://api.vorlix.test/other/path", true},
      {"https://api.vorlix.test:443/x", true},
      {"http://api.vorlix.test/x", false},
      {"https://api.vorlix.test:8443/x", false},
      {"https://cdn.vorlix.test/x", false},
      {"https://api.vorlix.test.evil.example/x", false},
      {"https://api.vorlix.test@evil.example/x", false},
      {"/api/v1/relative", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(endpoint.same_origin(c.url), c.same) << c.url;
}

TEST(CloudEndpoint, BaseThatIsNoUrlFailsEveryCallAsInvalid) {
  // The base has no scheme, so its origin is empty and the call is refused before a request is
  // made.
  auto reply = send(Endpoint("api.vorlix.test/api/v1"), Call::get({"x"}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, CloudErrc::invalid_request);
}

TEST(CloudEndpoint, ApiRootIsAddedOnlyWhereTheBaseLacksIt) {
  struct Case {
    const char* base;
    const char* root;
  };
  // Trailing slashes go before the ending is compared, so "/api/v1//" counts as having the root
  // already, while "/core" gets it appended.
  const Case cases[] = {
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/api/v1"},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/api/v1"},
      {"https://c.example/api/v1", "https://c.example/api/v1"},
      {"https://c.example/api/v1//", "https://c.example/api/v1"},
      {"https://c.example/core", "https://c.example/core/api/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_root_of(c.base), c.root) << c.base;
    // The options must survive the change of base, or calls on the new endpoint would trust other
    // certificates. No call is made, so the file need not exist.
    const Endpoint root = api_root(Endpoint(c.base, {.ca_file = "trusted.pem"}));
    EXPECT_EQ(root.base(), c.root) << c.base;
    EXPECT_EQ(root.ca_file(), std::optional<std::string>("trusted.pem")) << c.base;
  }
}

}  // namespace
}  // namespace vorlix::cloud_client
