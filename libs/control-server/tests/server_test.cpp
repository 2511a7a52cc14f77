// The control server over loopback: what each request gets back, the checks that
// come before any handling (address, media type, body, token), the cloud forwarding
// of kind "api", and the one-server-per-endpoint rule.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/control_client/app_client.h"
#include "vorlix/control_client/daemon.h"
#include "vorlix/control_server/server.h"
#include "vorlix/http/client.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::control_server {
namespace {

namespace daemon = control_client::daemon;
using json::Json;
using testsupport::Recorded;
using testsupport::Reply;

// One request as the handler received it, kept so that tests can check what got through and in
// which order.
struct Call {
  std::string kind, target;
  Json args;
};

using command_registry::CommandErrc;
using command_registry::CommandError;

// Used both to provoke each failure and to turn its name back into a kind in `RecordingHandler`.
// Nothing ties the list to the enum, so a new `CommandErrc` must be added here by hand to be
// tested.
constexpr CommandErrc kEveryKind[] = {
    CommandErrc::unknown_command, CommandErrc::bad_args, CommandErrc::credentials, CommandErrc::refused,
    CommandErrc::cloud,           CommandErrc::app_unreachable, CommandErrc::app_refused, CommandErrc::tool,
    CommandErrc::timeout,         CommandErrc::not_running,     CommandErrc::not_found,   CommandErrc::failed,
};

// Answers every request with the args it got, or fails with the target as the text
// when the kind is "fail": of the kind named by the args' "errc", else `failed`.
class RecordingHandler : public ControlHandler {
 public:
  // The call is recorded before the outcome is chosen, so failed requests appear in `calls()` too.
  asio::awaitable<HandlerResult> handle(std::string kind, std::string target, Json args) override {
    {
      // Requests can run at the same time and the test thread reads the list, hence the lock. The
      // inner block releases it before the answer is made.
      std::lock_guard lock(mutex_);
      calls_.push_back({kind, target, args});
    }
    if (kind == "fail") {
      // Status 0 keeps "status" out of the reply even when the kind turns out to be `cloud`.
      CommandError error{CommandErrc::failed, target, 0};
      for (const CommandErrc each : kEveryKind) {
        // `value` throws on JSON that is not an object, and `args` is null when the request leaves
        // it out, so the type is tested first. An unknown name leaves the kind at `failed`.
        if (args.is_object() && args.value("errc", "") == command_registry::command_errc_text(each)) error.kind = each;
      }
      co_return std::unexpected(std::move(error));
    }
    co_return Json{{"echo", args}};
  }
  // Returns a copy taken under the lock, so a test can look through it while the server is still
  // running.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A running server for app "seller" in a directory of its own, so tests do not compete for one
// lock file. `dir` is declared first and therefore destroyed last, after the destructor has waited
// for the tasks that use the files.
struct Server {
  testsupport::TempDir dir;
  std::shared_ptr<runtime::TaskGroup> tasks = runtime::TaskGroup::create();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<AuthStore> auth = new_auth_store();
  std::uint16_t port = 0;
  std::string token;

  explicit Server(ServeOptions options = {}) {
    // Replaces whatever the caller set, which keeps the tests out of the user's real runtime
    // directory.
    options.endpoint_dir = dir.path();
    auto served = testsupport::block_on(serve(testsupport::run_time(), tasks, "seller", handler, auth, options));
    // gtest's ASSERT macros cannot be used in a constructor, so a failed start is recorded here
    // and `port` stays 0.
    EXPECT_TRUE(served) << served.error().detail;
    if (!served) return;
    port = *served;
    // `serve` returns only the port. The token is read from the endpoint files, as a real client
    // would get it, which also checks that they were written.
    auto endpoint = daemon::read_endpoint_from(dir.path(), "seller");
    EXPECT_TRUE(endpoint) << endpoint.error().message;
    if (endpoint) token = endpoint->token;
  }
  ~Server() {
    // Closing ends the listener and the open connections. The wait makes sure no request still
    // uses the members when they are destroyed, and its limit turns a stuck task into a test
    // failure instead of a hang.
    tasks->close();
    EXPECT_TRUE(tasks->wait_idle(std::chrono::seconds(20)));
  }

  std::string url(std::string_view path = "/control") const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

  // `headers` replaces the default list rather than adding to it, so passing `{}` sends a request
  // without a Content-Type.
  http::Response send(std::string method, std::string path, std::optional<std::string> body,
                      std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    // The timeout is twice the server's default `read_timeout` of 30 seconds, so the server's
    // limit runs out first.
    http::Request request{.timeout = std::chrono::seconds(60), .max_body = http::BodyCap{8 << 20}};
    request.method = std::move(method);
    request.url = url(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    auto response = http::send(request);
    EXPECT_TRUE(response) << response.error().message;
    // After a failed send the caller gets an empty response, so the test goes on to its own
    // comparisons instead of reading a missing value.
    return response ? *response : http::Response{};
  }
  http::Response post(const std::string& body) { return send("POST", "/control", body); }
  // A request with this server's token and the given members.
  http::Response post_with_token(Json members) {
    // Overwrites any "token" in `members`; cases that need a wrong or absent token build their
    // body by hand.
    members["token"] = token;
    return post(members.dump());
  }
};

TEST(ControlServer, AnswersEachRequestWithItsStatus) {
  ServeOptions options;
  // Low enough for the "too large a body" case to pass it: 5000 spaces and "{}" make 5002 bytes.
  options.max_body = 4096;
  Server server(options);
  const std::string t = server.token;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;  // exact body, or its beginning when it ends in "…"
  };
  // Shared by the rows whose media type is right, so that each of them tests something later in
  // the chain.
  const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
  const std::vector<Case> cases = {
      {"handled", Json{{"token", t}, {"kind", "invoke"}, {"target", "x"}, {"args", {{"a", 1}}}}.dump(), json_type, 200,
       R"({"echo":{"a":1}})"},
      {"handler failure", Json{{"token", t}, {"kind", "fail"}, {"target", "不行"}}.dump(), json_type, 400,
       R"({"error":"不行","kind":"failed"})"},
      {"wrong token", Json{{"token", t + "0"}, {"kind", "invoke"}}.dump(), json_type, 401,
       R"({"error":"bad token","kind":"refused"})"},
      {"empty token", Json{{"token", ""}, {"kind", "invoke"}}.dump(), json_type, 401,
       R"({"error":"bad token","kind":"refused"})"},
      {"wrong token for the cloud, nobody signed in", Json{{"token", "x"}, {"kind", "api"}}.dump(), json_type, 401,
       R"({"error":"bad token","kind":"refused"})"},
      {"no token", R"({"kind":"invoke"})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: missing field `token`"},
      {"right token, no kind", Json{{"token", t}}.dump(), json_type, 422,
       "Failed to deserialize the JSON body into the target type: missing field `kind`"},
      {"a member twice", R"({"kind":"a","token":")" + t + R"(","kind":"b"})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `kind`"},
      {"a text member of another kind", R"({"token":5,"kind":"invoke"})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string"},
      {"null target", Json{{"token", t}, {"kind", "invoke"}, {"target", nullptr}}.dump(), json_type, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string"},
      {"not an object", R"("hello")", json_type, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"hello\", expected struct "
       "ControlReq"},
      {"too short an array", R"(["x"])", json_type, 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct ControlReq with 7 "
       "elements"},
      {"too long an array", Json::array({t, "invoke", "", nullptr, "", "", nullptr, 8}).dump(), json_type, 422,
       "Failed to deserialize the JSON body into the target type: invalid length 8, expected fewer elements in "
       "array"},
      {"not JSON", "{token", json_type, 400, "Failed to parse the request body as JSON: …"},
      {"no media type", Json{{"token", t}, {"kind", "invoke"}}.dump(), {}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"plain text", Json{{"token", t}, {"kind", "invoke"}}.dump(), {{"Content-Type", "text/plain"}}, 415,
       "Expected request with `Content-Type: application/json`"},
      {"a +json type with parameters", Json{{"token", t}, {"kind", "invoke"}}.dump(),
       {{"Content-Type", "application/problem+json; charset=utf-8"}}, 200, R"({"echo":null})"},
      {"too large a body", std::string(5000, ' ') + "{}", json_type, 413, "Failed to buffer the request body: …"},
      {"a foreign Host", Json{{"token", t}, {"kind", "invoke"}}.dump(),
       {{"Content-Type", "application/json"}, {"Host", fmt::format("rebound.example:{}", server.port)}}, 421,
       "Misdirected Request"},
      {"another port in Host", Json{{"token", t}, {"kind", "invoke"}}.dump(),
       {{"Content-Type", "application/json"}, {"Host", fmt::format("127.0.0.1:{}", server.port + 1)}}, 421,
       "Misdirected Request"},
      // One Host rule for every loopback server: the address its clients are given.
      {"localhost by name", Json{{"token", t}, {"kind", "invoke"}}.dump(),
       {{"Content-Type", "application/json"}, {"Host", fmt::format("LocalHost:{}", server.port)}}, 421,
       "Misdirected Request"},
  };
  // All rows go to one server in table order; the checks on the recorded calls below rely on that
  // order.
  for (const auto& c : cases) {
    auto response = server.send("POST", "/control", c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    if (c.reply.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so cutting 3 from the size leaves just the beginning to
      // compare. The rest of such a message is the parser's or the loopback server's wording,
      // which this test does not pin down.
      EXPECT_TRUE(response.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << c.name << ": " << response.body;
    } else {
      EXPECT_EQ(response.body, c.reply) << c.name;
    }
    // The leading "{" picks out the handler's failure among the 400 replies: the one for a body
    // that is not JSON is plain text.
    if (c.status == 200 || (c.status == 400 && c.reply.starts_with("{")) || c.status == 401) {
      EXPECT_EQ(response.header("content-type").value_or(""), "application/json") << c.name;
    }
  }
  // Nothing refused ever reached the handler.
  auto calls = server.handler->calls();
  // The three are "handled", "handler failure" and "a +json type with parameters"; every other row
  // is refused before dispatch.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, "invoke");
  EXPECT_EQ(calls[1].kind, "fail");

  // These bodies hold no token, yet the replies are 405 and 404 rather than 422, because method
  // and path are settled before the body is read as a control request. A trailing slash makes it
  // another path.
  EXPECT_EQ(server.send("GET", "/control", std::nullopt).status, 405);
  EXPECT_EQ(server.send("POST", "/control/", "{}").status, 404);
  EXPECT_EQ(server.send("POST", "/other", "{}").status, 404);
}

// Whatever kind of failure the program's handler reports, the reply is 400 with the
// handler's text as it stands and the kind beside it; the control client reports it of
// that kind, with that status and the text it always showed.
TEST(ControlServer, AnswersEveryKindOfHandlerFailureWithItsKind) {
  Server server;
  control_client::app_client::Options options;
  // The client finds the port and the token through the endpoint files in this directory.
  options.endpoint_dir = server.dir.path();
  const auto rt = testsupport::run_time();
  for (const CommandErrc kind : kEveryKind) {
    const std::string name(command_registry::command_errc_text(kind));
    const std::string text = "失败了: " + name;
    // The kind's name travels in `args` as "errc", which `RecordingHandler` maps back to the kind.
    // The text is partly Chinese, so the comparison also shows that it comes through unaltered.
    auto response = server.post_with_token(Json{{"kind", "fail"}, {"target", text}, {"args", {{"errc", name}}}});
    EXPECT_EQ(response.status, 400) << name;
    EXPECT_EQ(response.body, Json({{"error", text}, {"kind", name}}).dump()) << name;

    // The same failure again through the real client, which has to rebuild the kind from the
    // reply's "kind" member.
    auto called = testsupport::block_on(
        control_client::app_client::call(rt, "seller", "fail", text, Json{{"errc", name}}, options));
    ASSERT_FALSE(called) << name;
    // The handler made the error with status 0; the 400 here is the HTTP status of the reply,
    // filled in by the client.
    EXPECT_EQ(called.error(),
              (CommandError{kind, text, 400}))
        << name;
  }
}

TEST(ControlServer, ReadsTheRequestAsItsClientsWriteIt) {
  Server server;
  // Members it does not know, repeated keys deeper down, the array form, and kinds
  // compared exactly.
  EXPECT_EQ(server.post_with_token(Json{{"kind", "invoke"}, {"extra", {1, 2}}, {"target", "t"}}).status, 200);
  // Written as raw text because a `Json` value cannot hold the same key twice. The doubled braces
  // are fmt's escape for single ones.
  const std::string nested_repeat =
      fmt::format(R"({{"token":"{}","kind":"invoke","args":{{"a":1,"a":2}}}})", server.token);
  EXPECT_EQ(server.post(nested_repeat).status, 200);
  // The array form gives token, kind, target and args by position; the members after them are left
  // to their defaults.
  EXPECT_EQ(server.post(Json::array({server.token, "invoke", "launch", {{"account_id", "a1"}}}).dump()).status, 200);
  // The shortest array accepted: token and kind are required, and the rest falls back to "" and
  // null, as `calls[3]` shows below.
  EXPECT_EQ(server.post(Json::array({server.token, "invoke"}).dump()).status, 200);
  // Nobody is signed in on this server, so a 200 also proves that "API" did not take the cloud
  // path.
  EXPECT_EQ(server.post_with_token(Json{{"kind", "API"}, {"target", "x"}}).status, 200);

  auto calls = server.handler->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].target, "t");
  // The second "a" won. Only repeats at the top level are refused.
  EXPECT_EQ(calls[1].args, Json({{"a", 2}}));
  EXPECT_EQ(calls[2].target, "launch");
  EXPECT_EQ(calls[2].args, Json({{"account_id", "a1"}}));
  EXPECT_EQ(calls[3].target, "");
  EXPECT_TRUE(calls[3].args.is_null());
  EXPECT_EQ(calls[4].kind, "API");
}

TEST(ControlServer, CallsTheCloudAsTheSignedInDesktopUser) {
  testsupport::FakeCloud cloud;
  cloud.on("GET", "/api/v1/seller/shops", Reply::json(200, R"({"shops":[1]})"));
  cloud.on("POST", "/api/v1/seller/notes", Reply::json(404, R"({"code":"NOPE"})"));
  Server server;
  const auto api = [&](Json members) { return server.post_with_token(std::move(members)); };

  // The control token is right here and only the user is missing, hence 400 with kind
  // `credentials`. A 401 would tell the client that its endpoint token is stale.
  auto nobody = api(Json{{"kind", "api"}, {"method", "GET"}, {"path", "/seller/shops"}});
  EXPECT_EQ(nobody.status, 400);
  EXPECT_EQ(nobody.body, R"j({"error":"桌面端未登录(无当前用户凭证)","kind":"credentials"})j");

  // The base ends in a slash, while the paths below are written both with and without a leading
  // one. Each must still arrive at a single "/api/v1/seller/..." address.
  server.auth->set(UserAuth{"user-token", cloud.base() + "/api/v1/", "org-1"});
  // As the clients write it, and with the members a request may leave off left off.
  EXPECT_EQ(api(control_client::app_client::api_request("GET", "/seller/shops", nullptr)).body, R"({"shops":[1]})");
  // Forgets the request just made, so that the count below covers only the next one.
  cloud.clear_requests();
  auto shops = api(Json{{"kind", "api"}, {"method", "GET"}, {"path", "/seller/shops"}});
  EXPECT_EQ(shops.status, 200);
  EXPECT_EQ(shops.body, R"({"shops":[1]})");
  auto sent = cloud.requests_to("/api/v1/seller/shops");
  ASSERT_EQ(sent.size(), 1u);
  // The cloud sees the signed-in user's token, not the control token that the local client sent.
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer user-token");
  // A request without "body" reads it as null, and the cloud must then get neither a body nor a
  // Content-Type.
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].headers.count("content-type"), 0u);

  // The missing method becomes "" and is refused by the cloud call as `bad_args`. The reply has no
  // "status" member because that is added only for kind `cloud`.
  auto no_method = api(Json{{"kind", "api"}, {"path", "/seller/shops"}});
  EXPECT_EQ(no_method.status, 400);
  EXPECT_EQ(no_method.body, R"({"error":"非法 HTTP method: ","kind":"bad_args"})");

  auto refused = api(Json{{"kind", "api"}, {"method", "POST"}, {"path", "seller/notes"}, {"body", {{"n", 1}}}});
  EXPECT_EQ(refused.status, 400);
  // The cloud's own status goes beside the kind: a missing record is told from a failing cloud.
  EXPECT_EQ(refused.body, R"({"error":"HTTP 404 Not Found: {\"code\":\"NOPE\"}","kind":"cloud","status":404})");
  // Exactly one request: a refusal by the cloud is not tried again.
  ASSERT_EQ(cloud.requests_to("/api/v1/seller/notes").size(), 1u);
  EXPECT_EQ(cloud.requests_to("/api/v1/seller/notes")[0].body, R"({"n":1})");

  // Signed out again: the next request has no credentials to use.
  server.auth->set(std::nullopt);
  // Credentials are read from the store for each request, so signing out takes effect at once,
  // without a restart.
  EXPECT_EQ(api(Json{{"kind", "api"}, {"method", "GET"}, {"path", "/seller/shops"}}).status, 400);
  // Kind "api" stays away from the program's handler even when the call fails.
  EXPECT_TRUE(server.handler->calls().empty());
}

TEST(ControlServer, TheClientGetsEachAnswer) {
  Server server;
  control_client::app_client::Options options;
  options.endpoint_dir = server.dir.path();
  const auto rt = testsupport::run_time();
  auto handled = testsupport::block_on(control_client::app_client::call(rt, "seller", "invoke", "x", Json{{"k", 1}}, options));
  ASSERT_TRUE(handled) << handled.error();
  EXPECT_EQ(*handled, Json({{"echo", {{"k", 1}}}}));

  auto failed = testsupport::block_on(control_client::app_client::call(rt, "seller", "fail", "坏了", nullptr, options));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CommandError{CommandErrc::failed, "坏了", 400}));

  // The members hold no token, yet the answer is about credentials and not a missing field, so
  // `post` adds the token itself. The missing path goes unnoticed because the sign-in check comes
  // first.
  auto api = testsupport::block_on(
      control_client::app_client::post(rt, "seller", Json{{"kind", "api"}, {"method", "GET"}}, options));
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), (CommandError{CommandErrc::credentials, "桌面端未登录(无当前用户凭证)", 400}));

  // An empty token file: the request still goes out and is refused.
  ASSERT_TRUE(daemon::write_endpoint_to(server.dir.path(), "seller", server.port, ""));
  // The client reads the files again for this call, so it sends the empty token just written while
  // the server still expects its own.
  auto no_token = testsupport::block_on(control_client::app_client::call(rt, "seller", "invoke", "x", nullptr, options));
  ASSERT_FALSE(no_token);
  // The server's text is "bad token". The client puts its own advice in its place and keeps the
  // kind and the status 401.
  EXPECT_EQ(no_token.error(),
            (CommandError{CommandErrc::refused,
                          "seller 桌面端不认这次请求的令牌:端点文件可能属于它上一次启动,请重启 seller 桌面端后重试", 401}));
}

TEST(ControlServer, OneServerPublishesAtATime) {
  // Held by pointer so that it can be stopped in the middle of the test.
  auto first = std::make_unique<Server>();
  const auto port = first->port;
  const auto token = first->token;
  ASSERT_NE(port, 0);

  // A second program of the same app and user: the endpoint stays the first one's.
  auto tasks = runtime::TaskGroup::create();
  ServeOptions options;
  options.endpoint_dir = first->dir.path();
  // It has its own task group and auth store. What it shares with the first server is the app name
  // and the directory, and so the lock file.
  auto second = testsupport::block_on(serve(testsupport::run_time(), tasks, "seller", first->handler,
                                            new_auth_store(), options));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ServeErrc::endpoint_taken) << second.error().detail;
  // Read again after the refused start: port and token must still be the first server's, since the
  // lock is tried before anything is written.
  auto endpoint = daemon::read_endpoint_from(first->dir.path(), "seller");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->port, port);
  EXPECT_EQ(endpoint->token, token);
  EXPECT_EQ(first->post_with_token(Json{{"kind", "invoke"}}).status, 200);

  // Once the first has stopped, files it left behind are taken over.
  testsupport::TempDir keep;
  // Copied before the first server goes, since its temporary directory belongs to it. The lock
  // file is copied too, which shows that only a held lock counts as taken and not a file that
  // merely exists.
  std::filesystem::copy(first->dir.path(), keep.path(), std::filesystem::copy_options::recursive |
                                                            std::filesystem::copy_options::overwrite_existing);
  // The destructor waits for the tasks to end, so the first server is really gone before the third
  // starts.
  first.reset();
  options.endpoint_dir = keep.path();
  // The refused second start left `tasks` open, so the group can be used again.
  auto third = testsupport::block_on(serve(testsupport::run_time(), tasks, "seller",
                                           std::make_shared<RecordingHandler>(), new_auth_store(), options));
  ASSERT_TRUE(third) << third.error().detail;
  auto taken = daemon::read_endpoint_from(keep.path(), "seller");
  ASSERT_TRUE(taken);
  // The old endpoint files were overwritten: they now name the third server's port and a new
  // token.
  EXPECT_EQ(taken->port, *third);
  EXPECT_NE(taken->token, token);
  // The third server runs in this group and not in a `Server`, so it must be ended by hand before
  // `keep` goes out of scope.
  tasks->close();
  EXPECT_TRUE(tasks->wait_idle(std::chrono::seconds(20)));
}

// A server that does not start says why by its kind; the words are the program's.
TEST(ControlServer, SaysWhyItDidNotStartByKind) {
  testsupport::TempDir root;
  { std::ofstream(root / "file") << "x"; }
  auto tasks = runtime::TaskGroup::create();
  auto handler = std::make_shared<RecordingHandler>();
  ServeOptions options;
  // "file" is a regular file, so no directory can be made beneath it. The listener is already
  // bound by then, and the failure comes from publishing.
  options.endpoint_dir = root / "file" / "runtime";
  auto unwritable = testsupport::block_on(serve(testsupport::run_time(), tasks, "seller", handler, new_auth_store(), options));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, ServeErrc::publish);
  // The words come from the system and differ between platforms, so only their presence is
  // checked.
  EXPECT_FALSE(unwritable.error().detail.empty());

  tasks->close();  // the program is quitting
  // This directory can be created, so publishing succeeds and the closed group is the one reason
  // left for the refusal.
  options.endpoint_dir = root / "runtime";
  auto closing = testsupport::block_on(serve(testsupport::run_time(), tasks, "seller", handler, new_auth_store(), options));
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().kind, ServeErrc::closing);
  // Neither failed start may leave work behind in the group.
  EXPECT_TRUE(tasks->wait_idle(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace vorlix::control_server
