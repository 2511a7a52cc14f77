/*
 * Tests the HTTP pass-through: how a base and a path become a URL, which paths and methods are
 * refused, how replies turn into values or errors, and where credentials may go. Each test calls
 * api_http::http directly through the fixture, with no registry in between, against a loopback
 * cloud that records requests. Tests steer a call through the shared settings, the session file in
 * a temporary home and scoped environment variables. A refusal is proved by its error together
 * with an empty request log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "harness.h"
#include "vorlix/browser_registry/config.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/session/store.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::command_registry {
namespace {

using json::Json;
using testsupport::Recorded;
using testsupport::Reply;
using testing::ScopedEnv;


TEST(NormalizeBase, AppendsTheApiPrefixOnce) {
  struct Case {
    const char* base;
    const char* normalized;
  };
  const Case cases[] = {
      {"http://localhost:4100", "http://localhost:4100/api/v1"},
      {"http://localhost:4100/", "http://localhost:4100/api/v1"},
      {"https://c.example/api/v1/", "https://c.example/api/v1"},
      {"https://c.example/api/v1///", "https://c.example/api/v1"},
      {"https://c.example/API/V1", "https://c.example/API/V1/api/v1"},
      {"https://c.example/core", "https://c.example/core/api/v1"},
      {"", "/api/v1"},
      {"/", "/api/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_http::normalize_base(c.base), c.normalized) << c.base;
}

// The expiry is on the same millisecond clock as session::now_ms(), so adding 3'600'000 makes a
// session that is good for an hour. The values "rt-old" and "desktop" let a test see which fields
// a refresh rewrites.
session::Session stored_session(std::string access, std::int64_t expires_at) {
  session::Session s;
  s.access_token = std::move(access);
  s.refresh_token = "rt-old";
  s.expires_at = expires_at;
  s.org_id = "org-1";
  s.user_key = "u1:org-1";
  s.scopes = {"seller"};
  s.updated_at = 1;
  s.updated_by = "desktop";
  return s;
}

class PassThrough : public ::testing::Test {
 protected:
  PassThrough() {
    // Lists the loopback cloud as configured, which lets a call with an empty base send a token
    // there when it is also the default base. Tests that need a base to be unknown replace or
    // clear this list.
    settings.configured_bases = {cloud.base()};
    settings.time_limit = std::chrono::seconds(60);
  }

  // An absent base means the loopback cloud, while an empty string is passed on as it is and
  // selects the default base. An empty token likewise selects the stored session.
  CommandResult call(std::string method, std::string path, Json body = nullptr, std::string token = "tok",
                     std::optional<std::string> base = std::nullopt) {
    api_http::CallRequest request{base.value_or(cloud.base()), std::move(token), std::move(method), std::move(path),
                                  std::move(body)};
    // Reads the fixture's settings at the time of the call, so a test can change them between two
    // calls. Blocks the test's thread until the reply or error is there.
    return testsupport::block_on(api_http::http(std::move(request), settings, testsupport::run_time()));
  }

  void store(const session::Session& s) {
    ASSERT_TRUE(session::store::write_to(session::store::session_file(), s).has_value());
  }

  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  api_http::Settings settings;
};

TEST_F(PassThrough, BuildsTheUrlFromBaseAndPath) {
  cloud.on("GET", "/api/v1/shops", Reply::json(200, R"({"items":[]})"));
  const std::string base = cloud.base();
  // Four spellings of the base times three of the path must all give one target: neither a doubled
  // slash nor a doubled prefix may appear where they join.
  for (const std::string& b : {base, base + "/", base + "/api/v1", base + "/api/v1/"}) {
    for (const char* path : {"shops", "/shops", "//shops"}) {
      cloud.clear_requests();
      auto got = call("GET", path, nullptr, "tok", b);
      ASSERT_TRUE(got.has_value()) << b << " " << path << ": " << got.error();
      EXPECT_EQ(json::dump_compact(*got), R"({"items":[]})");
      ASSERT_EQ(cloud.requests().size(), 1u);
      EXPECT_EQ(cloud.requests()[0].target, "/api/v1/shops") << b << " " << path;
    }
  }
  // A query in the path goes out as written.
  cloud.clear_requests();
  ASSERT_TRUE(call("GET", "shops?page=2&size=10").has_value());
  EXPECT_EQ(cloud.requests()[0].target, "/api/v1/shops?page=2&size=10");
}

// A dot segment, however it is written, would let a server or proxy that resolves it
// take the user's bearer outside the API prefix: refused before anything is sent.
TEST_F(PassThrough, PathsWithDotSegmentsAreRefusedUnsent) {
  // This route lies outside the API prefix and would answer, so a path that got out would come
  // back as a success and not as a plain not-found.
  cloud.on("GET", "/admin", Reply::json(200, R"("admin")"));
  struct Case {
    const char* path;
    bool refused;
  };
  // Encoded slashes and backslashes count as separators, so "..%2Fadmin" holds a dot segment.
  // Escapes are decoded repeatedly: "%25%32%65" gives "%2e" and then ".". A segment must be
  // exactly one or two dots once its ";" part is cut off, so "..." and "a..b" pass. The query is
  // not examined, which lets "shops?path=../x" through. In ".%2541/x" the decoding ends at ".A",
  // an ordinary name.
  const Case cases[] = {
      {"../../admin", true},       {"/../admin", true},        {"shops/..", true},
      {"./shops", true},           {"shops/./x", true},        {"%2e%2e/%2e%2e/admin", true},
      {"%2E%2E/admin", true},      {".%2e/admin", true},       {"%2E./admin", true},
      {"shops/%2e/x", true},       {"..%2Fadmin", true},       {"shops%2F..%2F..%2Fadmin", true},
      {"..\\admin", true},         {"shops/..?x=1", true},
      // A ";" parameter that the server strips before it resolves dot segments.
      {"..;/..;/admin", true},     {"..;x=1/admin", true},     {"shops/.;/x", true},
      {"%2e%2e;/admin", true},     {"..%3b/admin", true},
      // Encoded twice or more, for a proxy and a server that each decode once.
      {"%252e%252e/admin", true},  {"%252E%252E%252Fadmin", true}, {"%25252e%25252e/admin", true},
      {"%25%32%65%25%32%65/admin", true}, {"%252e%252e;/admin", true},
      {"shops", false},            {"a..b/c", false},          {".../x", false},
      {".hidden/x", false},        {"v1.2/x", false},          {"shops?path=../x", false},
      {"", false},                 {"/", false},
      // Parameters and escapes of anything but a dot stay ordinary.
      {"shops;page=2", false},     {"a;b/c", false},           {";/x", false},
      {"...;/x", false},           {"shops/a%20b", false},     {"shops/%2541", false},
      {"shops/100%25", false},     {"shops/%252Fx", false},    {"shops/%2F", false},
      {"shops/%25", false},        {"shops/%2", false},        {".%2541/x", false},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    auto got = call("GET", c.path);
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message, std::string("透传路径不能含 \".\" 或 \"..\" 段(包括 %2e 等编码形式): ") + c.path +
                                 " —— 请写出 /api/v1 之下的完整路径")
          << c.path;
      EXPECT_TRUE(cloud.requests().empty()) << c.path;
    } else {
      // Most of these paths have no reply registered, so the result is left unchecked and the
      // recorded request alone shows that the path was let through.
      EXPECT_EQ(cloud.requests().size(), 1u) << c.path;
    }
  }
}

// Decoding stops after eight rounds: a path whose escapes still decode after that is refused
// unsent, whatever it would decode to; eight rounds are still read through.
TEST_F(PassThrough, PathsEncodedTooDeeplyAreRefusedUnsent) {
  // Each decoding round turns the leading "%25" into "%" and so uses up one "25". With one level
  // and "2e" the text is "%252e", which becomes "%2e" and then ".": the rounds needed are the
  // levels plus one.
  auto nested = [](int levels, std::string_view escaped) {  // "%" + "25" * levels + escaped
    std::string out = "%";
    for (int i = 0; i < levels; ++i) out += "25";
    return out + std::string(escaped);
  };
  struct Case {
    std::string path;
    std::optional<std::string_view> refusal;  // the start of the error, or sent
  };
  // Seven levels take eight rounds, just within the limit: the "41" path ends as "A" and is sent,
  // while the "2e" path is seen to be a dot segment. Eight levels take nine rounds, and both paths
  // get the nesting error, even the one that would end as a harmless letter.
  const Case cases[] = {
      {"shops/" + nested(7, "41"), std::nullopt},
      {"shops/" + nested(8, "41"), "透传路径的百分号编码嵌套过深: "},
      {nested(7, "2e") + "/admin", "透传路径不能含 "},
      {nested(8, "2e") + "/admin", "透传路径的百分号编码嵌套过深: "},
  };
  for (const auto& c : cases) {
    cloud.clear_requests();
    auto got = call("GET", c.path);
    if (!c.refusal) {
      EXPECT_EQ(cloud.requests().size(), 1u) << c.path;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.path;
    // Compares the start alone, since the rest of the message repeats the path.
    EXPECT_TRUE(got.error().message.starts_with(*c.refusal)) << c.path << ": " << got.error();
    EXPECT_EQ(got.error().kind, CommandErrc::bad_args) << c.path;
    EXPECT_TRUE(cloud.requests().empty()) << c.path;
  }
}

TEST_F(PassThrough, SendsTheMethodAsWrittenAndRefusesInvalidOnes) {
  // Registered in lower case, so the reply "lower" can come back only if the method was not
  // changed on its way.
  cloud.on("get", "/api/v1/x", Reply::json(200, R"("lower")"));
  cloud.on("PURGE", "/api/v1/x", Reply::json(200, R"("ext")"));
  EXPECT_EQ(call("get", "x").value(), Json("lower")) << "not turned into GET";
  EXPECT_EQ(call("PURGE", "x").value(), Json("ext"));
  // A method must be an HTTP token, which rules out an empty string, spaces, line breaks and
  // parentheses. With a line break inside, the method could end the request line early and add
  // lines of its own.
  for (const char* method : {"", "G T", "GET\r\n", "GE(T"}) {
    EXPECT_EQ(call(method, "x").error().message, std::string("非法 HTTP method: ") + method);
  }
  // The two valid methods account for both requests; the four refused ones sent nothing.
  EXPECT_EQ(cloud.requests().size(), 2u);
}

TEST_F(PassThrough, MapsRepliesToValuesAndErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> value;  // compact; nothing: an error
    std::string error;
  };
  // A JSON reply is returned as it is and other text is wrapped as {"raw": text}, including the
  // empty body of a 204. A declared charset is converted, so the byte E9 in ISO-8859-1 becomes
  // "é"; an invalid byte with no declared charset becomes the replacement character. Members keep
  // the order of the reply in a value but are sorted in error text: "message" comes before "code"
  // in the 500 reply and after it in the error.
  const Case cases[] = {
      {"JSON object", Reply::json(200, R"({"b":1,"a":[true]})"), R"({"b":1,"a":[true]})", ""},
      {"JSON scalar", Reply::json(201, "42"), "42", ""},
      {"plain text", Reply{200, "ok", {{"content-type", "text/plain"}}}, R"({"raw":"ok"})", ""},
      {"no content", Reply{204, ""}, R"({"raw":""})", ""},
      {"declared charset", Reply{200, "caf\xE9", {{"content-type", "text/plain; charset=ISO-8859-1"}}},
       R"({"raw":"café"})", ""},
      {"undeclared invalid UTF-8", Reply{200, "a\xFF", {{"content-type", "text/plain"}}}, R"({"raw":"a�"})", ""},
      {"server error with JSON", Reply::json(500, R"({"message":"boom","code":7})"), std::nullopt,
       R"(HTTP 500 Internal Server Error: {"code":7,"message":"boom"})"},
      {"not found with text", Reply{404, "nope", {{"content-type", "text/plain"}}}, std::nullopt,
       R"(HTTP 404 Not Found: {"raw":"nope"})"},
      {"unauthorized", Reply::json(401, R"({"error":"bad token"})"), std::nullopt,
       R"(HTTP 401 Unauthorized: {"error":"bad token"})"},
  };
  for (const auto& c : cases) {
    // The same route is registered again in each round, and the check relies on the newest reply
    // being the one served.
    cloud.on("GET", "/api/v1/r", c.reply);
    auto got = call("GET", "r");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(json::dump_compact(*got), *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The cloud's refusal keeps its status beside the text.
      EXPECT_EQ(got.error(), (CommandError{CommandErrc::cloud, c.error, static_cast<std::uint16_t>(c.reply.status)}))
          << c.name;
    }
  }
}

TEST_F(PassThrough, SendsTheTokenAndAJsonBodyOnlyWhenThereIsOne) {
  cloud.on("POST", "/api/v1/items", Reply::json(200, "{}"));
  ASSERT_TRUE(call("POST", "items", Json{{"name", "店铺"}}).has_value());
  // The body defaults to null, which means no body here: the request goes out empty and without a
  // content type, not with the text "null".
  ASSERT_TRUE(call("POST", "items").has_value());
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // Compared after parsing, so the test does not depend on whether non-ASCII text is sent as it is
  // or as escapes.
  EXPECT_EQ(json::parse(requests[0].body).value(), (Json{{"name", "店铺"}}));
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
}

TEST_F(PassThrough, TransportFailuresNameTheUrl) {
  // Nothing is expected to listen on loopback port 1, so the connection fails at once with no need
  // for an outside network. The message names the full URL, with the prefix already added.
  const std::string dead = "http://127.0.0.1:1";
  auto got = call("GET", "x", nullptr, "tok", dead);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, CommandErrc::cloud);
  EXPECT_EQ(got.error().status, 0) << "no answer, no status";
  EXPECT_TRUE(got.error().message.starts_with("HTTP 失败 [http://127.0.0.1:1/api/v1/x]: ")) << got.error();

  cloud.on("GET", "/api/v1/slow", Reply{.status = 200, .body = "{}", .hang = true});
  // Shortened from the fixture's 60 seconds, because the hanging reply would otherwise hold the
  // test for that long. The limit has to end the call with the same kind of message as a failed
  // connection.
  settings.time_limit = std::chrono::milliseconds(300);
  auto slow = call("GET", "slow");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().message.starts_with("HTTP 失败 [" + cloud.base() + "/api/v1/slow]: ")) << slow.error();
}

TEST_F(PassThrough, WithoutATokenUsesTheStoredSession) {
  cloud.on("GET", "/api/v1/me", Reply::json(200, R"({"id":1})"));

  // The temporary home has no session yet, so an empty token leaves no credential to use, and the
  // call ends before it reaches the cloud.
  auto none = call("GET", "me", nullptr, "");
  EXPECT_EQ(none.error(), (CommandError{CommandErrc::credentials, "无本地会话凭证(请先在桌面端登录)"}));
  EXPECT_TRUE(cloud.requests().empty()) << "no request without a credential";

  // The expiry is an hour ahead, so the stored token is used directly; the single request below
  // shows that no refresh came before it.
  store(stored_session("fresh-token", session::now_ms() + 3'600'000));
  ASSERT_TRUE(call("GET", "me", nullptr, "").has_value());
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer fresh-token");
}

TEST_F(PassThrough, AnExpiredSessionIsRefreshedOnceThroughTheCore) {
  // The expiry lies one second in the past, which makes the call renew the session before it sends
  // its own request.
  store(stored_session("old-token", session::now_ms() - 1000));
  // The reply carries no refresh token, so the stored one has to be kept; the check for "rt-old"
  // further down depends on this.
  cloud.on("POST", "/api/v1/auth/refresh", Reply::json(200, R"({"access_token":"new-token","expires_in":600})"));
  cloud.on("GET", "/api/v1/me", Reply::json(200, R"({"id":1})"));

  ASSERT_TRUE(call("GET", "me", nullptr, "").has_value());
  auto refreshes = cloud.requests_to("/api/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh authenticates with the refresh token in its body, so the expired access token is
  // not sent along.
  EXPECT_FALSE(refreshes[0].headers.contains("authorization"));
  EXPECT_EQ(json::parse(refreshes[0].body).value(), (Json{{"refreshToken", "rt-old"}, {"organizationId", "org-1"}}));
  auto calls = cloud.requests_to("/api/v1/me");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers["authorization"], "Bearer new-token");

  // Read back from the file: the renewed token has to be stored for later calls, not just used for
  // this one. The writer changes from "desktop" to "cli".
  auto renewed = session::store::read();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->access_token, "new-token");
  EXPECT_EQ(renewed->refresh_token, "rt-old");
  EXPECT_EQ(renewed->updated_by, "cli");

  // Fresh now: the next call refreshes nothing.
  ASSERT_TRUE(call("GET", "me", nullptr, "").has_value());
  EXPECT_EQ(cloud.requests_to("/api/v1/auth/refresh").size(), 1u);
}

// A refused refresh and a refused call each end the command once: nothing loops.
TEST_F(PassThrough, RejectionsEndTheCallWithoutRetrying) {
  // Here the session has expired and the refresh is refused, so the call itself must not go out
  // with the old token.
  store(stored_session("old-token", session::now_ms() - 1000));
  cloud.on("POST", "/api/v1/auth/refresh", Reply::json(401, R"({"error":"expired"})"));
  cloud.on("GET", "/api/v1/me", Reply::json(401, R"({"error":"revoked"})"));

  EXPECT_EQ(call("GET", "me", nullptr, "").error().message, "续期失败: refresh HTTP 401 Unauthorized");
  EXPECT_EQ(cloud.requests_to("/api/v1/auth/refresh").size(), 1u);
  EXPECT_TRUE(cloud.requests_to("/api/v1/me").empty());
  EXPECT_EQ(session::store::read()->access_token, "old-token") << "the stored session is kept";

  // Now the session looks fresh by its expiry but the cloud rejects the token. The 401 goes back
  // to the caller and does not set off a refresh, so the expiry decides about renewal and not the
  // reply.
  store(stored_session("fresh-but-revoked", session::now_ms() + 3'600'000));
  cloud.clear_requests();
  EXPECT_EQ(call("GET", "me", nullptr, "").error().message, R"(HTTP 401 Unauthorized: {"error":"revoked"})");
  EXPECT_EQ(cloud.requests_to("/api/v1/me").size(), 1u);
  EXPECT_TRUE(cloud.requests_to("/api/v1/auth/refresh").empty());
}

TEST_F(PassThrough, CredentialsGoOnlyWhereTheyAreSafe) {
  cloud.on("GET", "/api/v1/me", Reply::json(200, "{}"));
  store(stored_session("stored-token", session::now_ms() + 3'600'000));

  // Plain HTTP to another machine: neither a given nor a stored token is sent.
  for (const char* token : {"tok", ""}) {
    auto got = call("GET", "me", nullptr, token, "http://cloud.example.invalid");
    EXPECT_EQ(got.error().message, "拒绝经明文 HTTP 向非本机地址发送登录凭证: http://cloud.example.invalid/api/v1") << token;
  }

  // The built-in default base gets a token only when it is a configured one.
  settings.default_core_base = cloud.base();
  // The list now names a different host, so the default base is no longer configured. An empty
  // base still resolves to it, but the token is held back and the error says which address was
  // meant.
  settings.configured_bases = {"https://api.vorlix.example"};
  for (const char* token : {"tok", ""}) {
    EXPECT_EQ(call("GET", "me", nullptr, token, "").error().message,
              "未配置云端地址,默认地址 " + cloud.base() + "/api/v1 不接收登录凭证")
        << token;
  }
  EXPECT_TRUE(cloud.requests().empty());

  // Named by the caller, by config.json's apiBase, or by VORLIX_CORE_BASE.
  settings.configured_bases = {cloud.base() + "/api/v1/"};
  ASSERT_TRUE(call("GET", "me", nullptr, "", "").has_value());
  // The list is cleared so that the config file is the one source naming the base. The file is
  // then emptied again before the environment variable gets its turn, which keeps each source from
  // hiding a failure of another.
  settings.configured_bases.clear();
  ASSERT_TRUE(browser_registry::save_cli_config_file({.api_base = cloud.base()}));
  ASSERT_TRUE(call("GET", "me", nullptr, "", "").has_value());
  ASSERT_TRUE(browser_registry::save_cli_config_file({}));
  {
    // The inner scope ends the variable's life before the last check, which needs all three
    // sources gone.
    ScopedEnv core("VORLIX_CORE_BASE", (cloud.base() + "/").c_str());
    ASSERT_TRUE(call("GET", "me", nullptr, "", "").has_value());
  }
  // One request for each of the three ways to name the base.
  ASSERT_EQ(cloud.requests().size(), 3u);
  for (const auto& r : cloud.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer stored-token");
  EXPECT_FALSE(call("GET", "me", nullptr, "", "").has_value()) << "unnamed again";
}

// A proxy from the environment never sees a loopback call.
TEST_F(PassThrough, LoopbackCallsBypassProxies) {
  cloud.on("GET", "/api/v1/me", Reply::json(200, R"({"via":"direct"})"));
  const std::string dead_proxy = "http://127.0.0.1:1";
  // A call sent through this proxy would fail, so success proves the direct way. Both spellings of
  // each variable are set, and no_proxy is passed as null so that a value from the machine running
  // the test cannot be the reason for the bypass.
  ScopedEnv a("http_proxy", dead_proxy.c_str()), b("HTTP_PROXY", dead_proxy.c_str()),
      c("all_proxy", dead_proxy.c_str()), d("ALL_PROXY", dead_proxy.c_str()), e("no_proxy", nullptr),
      f("NO_PROXY", nullptr);
  auto got = call("GET", "me");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(json::dump_compact(*got), R"({"via":"direct"})");

  // The refresh of an expired session, too.
  store(stored_session("old-token", session::now_ms() - 1000));
  cloud.on("POST", "/api/v1/auth/refresh", Reply::json(200, R"({"access_token":"new-token"})"));
  auto refreshed = call("GET", "me", nullptr, "");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(cloud.requests_to("/api/v1/auth/refresh").size(), 1u);
}

// Calls to other machines go the way the user's environment says.
TEST_F(PassThrough, RemoteCallsTakeTheEnvironmentsProxy) {
  // The loopback cloud takes the part of the proxy here, so what the client says to a proxy ends
  // up in its request log.
  const std::string proxy = cloud.base();
  ScopedEnv a("https_proxy", proxy.c_str()), b("HTTPS_PROXY", proxy.c_str()), c("no_proxy", nullptr),
      d("NO_PROXY", nullptr);
  // Names under .invalid are reserved and do not resolve, so the call cannot reach a real host. It
  // is expected to fail: the cloud records the CONNECT but provides no tunnel.
  auto got = call("GET", "me", nullptr, "tok", "https://cloud.example.invalid");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("HTTP 失败 [https://cloud.example.invalid/api/v1/me]: ")) << got.error();
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  // For an https target the client first asks the proxy for a tunnel to host and port. The proxy
  // sees this request in the clear, so the bearer must not be among its headers.
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "cloud.example.invalid:443");
  EXPECT_FALSE(requests[0].headers.contains("authorization")) << "the token stays inside the tunnel";
}

}  // namespace
}  // namespace vorlix::command_registry
