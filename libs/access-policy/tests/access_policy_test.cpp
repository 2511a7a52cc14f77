// The access policy: its reply read, fetched from a cloud, enforced on a DevTools peer.

#include "vorlix/access_policy/access_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlix/json/json.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::access_policy {
namespace {

using testsupport::block_on;
using Json = json::Json;

// Runs the fetch against a local fake cloud, one failing reply after another, and compares the
// user-visible text of each. A good reply then shows the parsed policy and the request that was
// sent, and a port with no listener stands for a cloud that cannot be reached.
TEST(StatePolicyFetch, EveryReplyHasItsText) {
  testsupport::FakeCloud cloud;
  const std::string path = "/api/v1/browser-states/p1/access-policy";
  const auto fetch = [&](std::string api) {
    return block_on(fetch_state_policy(cloud_client::Endpoint(api), "p1", "tok"));
  };
  struct Case {
    std::string name;
    testsupport::Reply reply;
    std::string text;
  };
  // Spaces are legal before a JSON value, so the content alone never makes this reply wrong. It
  // has to be stopped by the size cap: ending on the time limit would give the unreachable text
  // instead.
  testsupport::Reply endless{.status = 200};
  endless.pieces = {std::string(64 * 1024, ' ')};
  endless.endless = true;
  const std::vector<Case> cases = {
      {"404", testsupport::Reply::json(404, "{}"), "账号状态授权被拒绝 (404 Not Found)"},
      {"403", testsupport::Reply::json(403, "{}"), "账号状态授权被拒绝 (403 Forbidden)"},
      {"not json", testsupport::Reply{200, "<html>", {{"content-type", "text/html"}}}, "账号状态授权响应无效"},
      {"no origins", testsupport::Reply::json(200, R"({"deniedDomains":[]})"), "服务器尚未支持账号状态隔离，请先升级服务器"},
      {"wrong type", testsupport::Reply::json(200, R"({"deniedDomains":"a","deniedOrigins":[]})"),
       "服务器尚未支持账号状态隔离，请先升级服务器"},
      {"twice", testsupport::Reply::json(200, R"({"deniedDomains":[],"deniedDomains":[],"deniedOrigins":[]})"),
       "服务器尚未支持账号状态隔离，请先升级服务器"},
      {"connection dropped", testsupport::Reply{.drop = true}, "无法获取账号状态授权，请联网重试"},
      {"a reply that never ends", endless, "账号状态授权响应无效"},
  };
  for (const auto& c : cases) {
    // Each round registers the same path again and relies on the newest reply being the one
    // served.
    cloud.on("GET", path, c.reply);
    auto got = fetch(cloud.base() + "/api/v1");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.text) << c.name;
  }
  // The keys come in another order than the parser's names, "x" is unknown, and the passkey flag
  // is left out, so the expected policy has it true.
  cloud.on("GET", path, testsupport::Reply::json(200, R"({"deniedOrigins":["https://b.test"],"deniedDomains":["a.test"],"x":1})"));
  // Drops the requests of the failing cases, so the count of one below covers this fetch alone.
  cloud.clear_requests();
  // The base ends in two slashes on purpose; the recorded target must still equal the plain path.
  auto ok = fetch(cloud.base() + "/api/v1//");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (AccountStatePolicy{true, {"a.test"}, {"https://b.test"}}));
  auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, path) << "one slash before browser-states";
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer tok");

  int free_port = 0;
  {
    // The server lives only long enough to lend a port number. Once the scope ends nothing listens
    // there, so the connection fails without any reply.
    testsupport::FakeCloud gone;
    free_port = gone.port();
  }
  auto unreachable = fetch("http://127.0.0.1:" + std::to_string(free_port) + "/api/v1");
  EXPECT_EQ(unreachable.error().message(), "无法获取账号状态授权，请联网重试");
}

// Checks the parser directly, then runs enforcement against a fake DevTools peer and reads the
// commands it received.
TEST(StatePolicy, ReadsRepliesAndEnforcesOnADevtoolsPeer) {
  EXPECT_EQ(parse_state_policy(R"({"deniedDomains":[],"deniedOrigins":[]})")->allow_local_passkeys, true);
  EXPECT_EQ(parse_state_policy(R"({"deniedDomains":[]})").error().message, "服务器尚未支持账号状态隔离，请先升级服务器");
  EXPECT_EQ(parse_state_policy(R"({"deniedDomains":[],"deniedOrigins":[],"deniedOrigins":[]})").error().message,
            "服务器尚未支持账号状态隔离，请先升级服务器");
  // The array form has no keys, so the position decides: the second element is the list of denied
  // domains.
  EXPECT_EQ(parse_state_policy(R"([false,["a"],[]])")->denied_domains, std::vector<std::string>{"a"});

  testsupport::FakeDevtools peer;
  // Every message is answered under its own id. Methods without a case here get an empty result,
  // which counts as success for closing and clearing.
  peer.on_message([](const std::string&, const nlohmann::ordered_json& m) {
    std::vector<testsupport::Send> out;
    const auto method = m.value("method", "");
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    if (method == "WebAuthn.getManagedPolicy") result = {{"localAuthenticatorsAllowed", false}};
    if (method == "Target.getTargets") {
      // P1 is a subdomain in mixed case and must close. P2 merely ends in the same letters,
      // without a dot before them, and must stay. W1 matches the host exactly but is a service
      // worker, so it stays too.
      result = {{"targetInfos",
                 {{{"targetId", "P1"}, {"type", "page"}, {"url", "https://Shop.Denied.Example/x"}},
                  {{"targetId", "P2"}, {"type", "page"}, {"url", "https://notdenied.example/"}},
                  {{"targetId", "W1"}, {"type", "service_worker"}, {"url", "https://denied.example/sw.js"}}}}};
    }
    out.push_back(testsupport::Send::json({{"id", m["id"]}, {"result", result}}));
    return out;
  });
  // Passkeys are forbidden, so the run also passes through the managed policy check, which the
  // peer answers with false.
  AccountStatePolicy policy{false, {"DENIED.example"}, {}};
  auto done = block_on(reconcile_account_state_at(testsupport::run_time().blocking,
                                                  peer.ws("/devtools/browser/b"), policy));
  ASSERT_TRUE(done) << done.error().message;
  std::vector<std::string> closes, clears;
  // Enforcement uses two connections, and the peer's record has to hold the messages of both:
  // closes come from the first, clears from the second.
  for (const auto& text : peer.received()) {
    auto m = Json::parse(text);
    if (m["method"] == "Target.closeTarget") closes.push_back(m["params"]["targetId"]);
    if (m["method"] == "Storage.clearDataForDomain") clears.push_back(m["params"]["domain"]);
  }
  EXPECT_EQ(closes, std::vector<std::string>{"P1"}) << "hosts compare without case; workers stay";
  // The clear command carries the domain as the policy wrote it, not lower-cased.
  EXPECT_EQ(clears, std::vector<std::string>{"DENIED.example"});
}

}  // namespace
}  // namespace vorlix::access_policy
