// The claim protocol against the loopback fake cloud: exact request bytes, every
// error mapping and every receipt check.

#include <gtest/gtest.h>

#include <string>

#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/cookie_sync/delta.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::account_claim {
namespace {

using namespace cookie_sync;

using testsupport::FakeCloud;
using testsupport::Reply;
using Json = json::Json;

constexpr std::string_view kToken = "bearer-secret-xyz";
// FakeBrowser puts this at the end of its WebSocket path, and Bind expects it back as the browser
// instance id.
constexpr std::string_view kUuid = "0b6e1f3a-5c1d-4e2f-8a9b-0c1d2e3f4a5b";
const std::string kPrefix = "/api/v1/seller/accounts/shop1/runtime/";
// Compared as text with what is sent, so the order of the keys and the absence of spaces are part
// of the check.
const std::string kClaim =
    R"({"deviceId":"dev-1","environmentId":"env1","epoch":3,"exitBindingId":"x1","fence":9,"runtimeId":"rt1"})";

auto blocking() { return testsupport::run_time().blocking; }

// A reply that passes every check for the runtime built by acquired(). Tests change one member of
// a fresh copy, so a failure can be traced to that member. "extra" shows that unknown members do
// no harm.
Json receipt() {
  return Json::parse(R"({"protocol":4,"product":"seller","accountId":"shop1","enterpriseId":"e1","profileId":"p1",
    "generation":2,"version":5,"runtimeId":"rt1","environmentId":"env1","exitBindingId":"x1","epoch":3,"fence":9,
    "browserBound":true,"syncPaused":false,"extra":"ignored"})");
}

// A fake cloud that already answers acquire. `fake` must be declared before `api`, whose
// initializer asks it for the address.
struct Cloud {
  FakeCloud fake;
  // The slash at the end is deliberate: the Acquire test expects the runtime's base address
  // without it.
  cloud_client::Endpoint api{fake.base() + "/api/v1/"};

  Cloud() { fake.on("POST", kPrefix + "acquire", Reply::json(200, receipt().dump())); }

  // A runtime ready for use, with the acquire request already forgotten so that tests count just
  // their own. EXPECT is used because ASSERT cannot return from a function with a result; after a
  // failure the caller gets an empty runtime.
  AccountRuntime acquired() {
    auto rt = testsupport::block_on(
        AccountRuntime::acquire(blocking(), api, std::string(kToken), "shop1", "p1", "dev-1"));
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().message);
    fake.clear_requests();
    return rt ? std::move(*rt) : AccountRuntime{};
  }

  // The body of the one request sent for `action`. With no request it returns an empty text after
  // the failed check, instead of reading past the end.
  std::string only_body(const std::string& action) {
    auto sent = fake.requests_to(kPrefix + action);
    EXPECT_EQ(sent.size(), 1u) << action;
    return sent.empty() ? "" : sent[0].body;
  }
};

TEST(Acquire, SendsTheDeviceAndBuildsTheClaim) {
  Cloud cloud;
  auto rt = testsupport::block_on(
      AccountRuntime::acquire(blocking(), cloud.api, std::string(kToken), "shop1", "p1", "dev-1"));
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_EQ(rt->cloud.base(), cloud.fake.base() + "/api/v1");
  EXPECT_EQ(rt->enterprise_id, "e1");
  EXPECT_EQ(rt->generation, 2u);
  // The values are runtime, device, environment, exit binding, epoch 3 and fence 9. The device
  // comes from the call's argument, since the reply does not carry one.
  EXPECT_EQ(rt->claim, (RuntimeClaimV4{"rt1", "dev-1", "env1", "x1", 3, 9}));
  // The reply says browserBound is true, yet the new runtime has no binding: that is set by a
  // successful bind call.
  EXPECT_FALSE(rt->binding);
  EXPECT_FALSE(rt->directory);
  auto sent = cloud.fake.requests_to(kPrefix + "acquire");
  ASSERT_EQ(sent.size(), 1u);
  // The device and the protocol are all that is sent. Account and action are in the path, and the
  // profile is checked on this side against the reply.
  EXPECT_EQ(sent[0].body, R"({"deviceId":"dev-1","protocol":4})");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer " + std::string(kToken));
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  EXPECT_EQ(canonical(rt->claim.to_value()), kClaim);
}

// A value of the wrong type is treated like a missing one: a number for enterpriseId, -1 for epoch
// and 2.0 for generation each give the text of the absent member.
TEST(Acquire, EachMissingMemberHasItsOwnText) {
  struct Case {
    std::string member;
    Json value;  // null: removed
    std::string expected;
  };
  const Case cases[] = {
      {"profileId", "p2", "服务端账号环境与启动配置不匹配"},
      {"profileId", nullptr, "服务端账号环境与启动配置不匹配"},
      {"enterpriseId", 5, "缺少组织归属"},
      {"runtimeId", nullptr, "缺少运行成员"},
      {"environmentId", nullptr, "缺少环境归属"},
      {"exitBindingId", nullptr, "缺少出口归属"},
      {"epoch", -1, "缺少会话代次"},
      {"fence", nullptr, "缺少成员栅栏"},
      {"generation", 2.0, "缺少环境代次"},
      {"protocol", 4.0, "同步回执账号不匹配"},
      {"product", "other", "同步回执账号不匹配"},
      {"accountId", "shop2", "同步回执账号不匹配"},
      {"version", nullptr, "同步回执账号不匹配"},
  };
  // Each case has its own server, so no request or reply of an earlier case can affect it.
  for (const auto& c : cases) {
    Cloud cloud;
    Json reply = receipt();
    if (c.value.is_null())
      reply.erase(c.member);
    else
      reply[c.member] = c.value;
    // Takes the place of the good acquire reply that the constructor registered.
    cloud.fake.on("POST", kPrefix + "acquire", Reply::json(200, reply.dump()));
    auto rt = testsupport::block_on(
        AccountRuntime::acquire(blocking(), cloud.api, std::string(kToken), "shop1", "p1", "dev-1"));
    ASSERT_FALSE(rt) << c.member;
    EXPECT_EQ(rt.error().message, c.expected) << c.member;
  }
}

// Covers how status and code are weighed. A known code decides whatever the status is: 429 with
// RUNTIME_REVOKED is a lost lease, not a network problem.
TEST(RuntimeRequest, EveryRefusalMapsToItsText) {
  using K = SyncErrc;
  struct Case {
    int status;
    std::string body;
    std::string expected;
    SyncErrc kind;
  };
  // The later rows hold the fallbacks. An unknown code, or one that is not a text, falls back to
  // the status; codes are case-sensitive, so "runtime_revoked" gives the plain 401 text; and a
  // success whose body is not an object is an invalid reply.
  const Case cases[] = {
      {409, R"({"code":"SNAPSHOT_CONFLICT"})", "会话版本冲突，已停止同步", K::claim_lost},
      {429, R"({"code":"RUNTIME_REVOKED"})", "账号运行租约已失效", K::lease_revoked},
      {400, R"({"code":"RECOVERY_CONFLICT"})", "恢复状态已变化，请刷新后重新确认", K::claim_lost},
      {423, R"({"code":"ACCOUNT_SYNC_PAUSED"})", "管理员已暂停账号同步", K::paused},
      {409, R"({"code":"COOKIE_COMMIT_CONFLICT"})", "Cookie 已被其他运行成员修改，本地会话已保留", K::claim_lost},
      {409, R"({"code":"ACCOUNT_HANDOFF_PENDING"})", "原设备会话尚未完成同步，请先在原设备完成移交", K::claim_lost},
      {409, R"({"code":"BROWSER_BINDING_MISMATCH"})", "浏览器进程或实例已更换，已停止操作", K::binding_lost},
      {426, R"({"code":"RUNTIME_UPGRADE_REQUIRED"})", "请升级客户端以使用浏览器归属协议", K::claim_lost},
      {409, R"({"code":"BROWSER_SESSION_MISMATCH"})", "浏览器会话与运行成员不匹配，已停止操作", K::claim_lost},
      {429, R"({"code":"SOMETHING_NEW"})", "账号同步请求过于频繁，服务暂时不可用，请稍后重试", K::network},
      {429, R"({"code":5})", "账号同步请求过于频繁，服务暂时不可用，请稍后重试", K::network},
      {500, "", "账号同步服务器暂时不可用", K::network},
      {503, R"({"message":"down"})", "账号同步服务器暂时不可用", K::network},
      {404, "not json", "服务端尚不支持账号隔离协议", K::claim_lost},
      {403, "", "账号运行会话请求被拒绝（HTTP 403）", K::failed},
      {401, R"({"code":"runtime_revoked"})", "账号运行会话请求被拒绝（HTTP 401）", K::failed},
      {200, "not json", "账号运行响应无效", K::failed},
      {200, "[1,2]", "账号运行响应无效", K::failed},
      {200, "null", "账号运行响应无效", K::failed},
      {204, "", "账号运行响应无效", K::failed},
  };
  Cloud cloud;
  // One runtime serves all the cases, so a refusal must not keep it from making the next call.
  auto rt = cloud.acquired();
  for (const auto& c : cases) {
    cloud.fake.on("POST", kPrefix + "heartbeat", Reply::json(c.status, c.body));
    auto reply = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
    ASSERT_FALSE(reply) << c.status << " " << c.body;
    EXPECT_EQ(reply.error().message, c.expected) << c.status << " " << c.body;
    EXPECT_EQ(reply.error().kind, c.kind) << c.status << " " << c.body;
  }
  // A refusal whose body breaks off is still that refusal.
  Reply cut = Reply::json(503, std::string(100, 'x'));
  // The connection ends after 5 of the 100 announced bytes. The status has arrived by then and is
  // enough to choose the text.
  cut.cut_after = 5;
  cloud.fake.on("POST", kPrefix + "heartbeat", cut);
  auto broken = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "账号同步服务器暂时不可用");
}

TEST(RuntimeRequest, NoConnectionIsANetworkFailure) {
  // Declared outside the block so that it outlives the server: once the block ends, nothing
  // answers at the address it holds.
  AccountRuntime rt;
  {
    Cloud cloud;
    rt = cloud.acquired();
  }
  // Bounds the test should the connection attempt hang instead of being refused.
  rt.request_limit = std::chrono::seconds(5);
  auto reply = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "账号同步网络中断");
  EXPECT_EQ(reply.error().kind, SyncErrc::network);
}

// Whatever the cloud (or anything between) sends, a claim call ends: a reply that never
// ends is refused as it passes the cap, one that trickles ends at the call's limit.
TEST(RuntimeRequest, EndlessAndTricklingRepliesEnd) {
  Cloud cloud;
  auto rt = cloud.acquired();
  // The cap must end the endless reply, not the limit: a slow (checked) build may need
  // seconds to pass the cap.
  rt.request_limit = std::chrono::seconds(120);
  Reply endless{.status = 200};
  // Spaces are allowed before a JSON value, so a parser would keep waiting. The reply has to be
  // stopped by its size.
  endless.pieces = {std::string(64 * 1024, ' ')};
  endless.endless = true;
  cloud.fake.on("POST", kPrefix + "heartbeat", endless);
  auto capped = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "账号运行响应无效");
  rt.request_limit = std::chrono::seconds(1);
  Reply trickle{.status = 200};
  // 200 pieces with 500 ms between them last about 100 seconds, far beyond the limit of 1 second.
  // Each gap is shorter than that limit, so a timeout that restarted with every piece would not
  // end the call.
  trickle.pieces = std::vector<std::string>(200, " ");
  trickle.piece_gap = std::chrono::milliseconds(500);
  cloud.fake.on("POST", kPrefix + "heartbeat", trickle);
  auto limited = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "账号同步网络中断");
  EXPECT_EQ(limited.error().kind, SyncErrc::network);
}

// The account id is one path segment whatever it holds: it never retargets the
// authenticated request.
TEST(RuntimeRequest, AccountIdsStayOneSegment) {
  Cloud cloud;
  auto rt = cloud.acquired();
  // Holds the characters that could change the target: a slash, a parent step, a query mark and a
  // fragment mark. The expected path has them as %2F, %3F and %23, while the dots stay as they
  // are.
  rt.account_id = "a/../b?x#y";
  cloud.fake.on("POST", "/api/v1/seller/accounts/a%2F..%2Fb%3Fx%23y/runtime/heartbeat", Reply::json(200, "{}"));
  // Calls request directly because the reply is an empty object, which heartbeat would refuse as a
  // receipt.
  auto encoded = testsupport::block_on(rt.request(blocking(), std::string(kToken), "heartbeat", rt.claim_body()));
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().message);
  // Encoding cannot help these: dots are not escaped, so "." and ".." would still be path steps,
  // and an empty id would leave no segment at all. They are refused before anything is sent.
  for (std::string id : {"", ".", ".."}) {
    rt.account_id = id;
    auto refused = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, "账号环境标识无效");
  }
  // The one request is the encoded one above; acquired() cleared the earlier acquire.
  EXPECT_EQ(cloud.fake.requests().size(), 1u);
  // The same rule holds for acquire, which receives the id from its caller before a runtime
  // exists.
  auto acquire = testsupport::block_on(
      AccountRuntime::acquire(blocking(), cloud.api, std::string(kToken), "..", "p1", "dev-1"));
  ASSERT_FALSE(acquire);
  EXPECT_EQ(cloud.fake.requests().size(), 1u);
}

TEST(ValidateReceipt, EveryMemberIsChecked) {
  Cloud cloud;
  auto rt = cloud.acquired();
  const std::string mismatch = "同步回执账号不匹配", changed = "运行会话已变化，已停止同步";
  struct Case {
    std::string member;
    Json value;  // null: removed
    std::string expected;
  };
  // Two texts separate two kinds of mismatch. Account, product, protocol, profile, generation and
  // version give `mismatch`; the members that also belong to the claim give `changed`, which means
  // another session has taken over. 3.0 for epoch fails although its value is equal, since only
  // integers count.
  const Case cases[] = {
      {"protocol", 4.0, mismatch},         {"protocol", "4", mismatch},        {"protocol", 5, mismatch},
      {"product", nullptr, mismatch},      {"accountId", "x", mismatch},       {"enterpriseId", "e2", mismatch},
      {"profileId", "p2", mismatch},       {"generation", 3, mismatch},        {"generation", -2, mismatch},
      {"version", nullptr, mismatch},      {"version", -1, mismatch},          {"version", 1.5, mismatch},
      {"runtimeId", "rt2", changed},       {"environmentId", nullptr, changed}, {"exitBindingId", "x2", changed},
      {"epoch", 4, changed},               {"epoch", 3.0, changed},            {"fence", 10, changed},
      {"fence", nullptr, changed},
  };
  // The unchanged receipt must pass first, or the failures below would prove nothing about the
  // changed member.
  EXPECT_TRUE(rt.validate_receipt(receipt()));
  for (const auto& c : cases) {
    Json reply = receipt();
    if (c.value.is_null())
      reply.erase(c.member);
    else
      reply[c.member] = c.value;
    auto valid = rt.validate_receipt(reply);
    ASSERT_FALSE(valid) << c.member << " " << c.value.dump();
    EXPECT_EQ(valid.error().message, c.expected) << c.member << " " << c.value.dump();
  }
  EXPECT_FALSE(rt.validate_receipt(Json::array()));
  // A changed fence on a heartbeat reply is caught before the reply is handed back.
  Json stale = receipt();
  // The claim holds fence 9, so an older fence is refused just as the newer 10 is in the table.
  stale["fence"] = 8;
  cloud.fake.on("POST", kPrefix + "heartbeat", Reply::json(200, stale.dump()));
  auto beat = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().message, changed);
}

// Both calls send the claim alone and return the whole reply, so a member that the receipt check
// does not know, such as the cookies, reaches the caller.
TEST(HeartbeatAndSnapshotRead, SendTheClaimAndHandBackTheReceipt) {
  Cloud cloud;
  auto rt = cloud.acquired();
  Json snapshot = receipt();
  snapshot["cookies"] = Json::array();
  cloud.fake.on("POST", kPrefix + "heartbeat", Reply::json(200, receipt().dump()));
  cloud.fake.on("POST", kPrefix + "snapshot/read", Reply::json(200, snapshot.dump()));
  auto beat = testsupport::block_on(rt.heartbeat(blocking(), std::string(kToken)));
  ASSERT_TRUE(beat) << beat.error().message;
  EXPECT_EQ((*beat)["version"], 5);
  auto read = testsupport::block_on(rt.snapshot_read(blocking(), std::string(kToken)));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE((*read)["cookies"].is_array());
  // only_body also checks that each action was requested exactly once.
  EXPECT_EQ(cloud.only_body("heartbeat"), R"({"claim":)" + kClaim + "}");
  EXPECT_EQ(cloud.only_body("snapshot/read"), R"({"claim":)" + kClaim + "}");
}

// A fake browser whose DevTools endpoint reports process 4242 as its browser.
struct FakeBrowser {
  testsupport::FakeDevtools fake;
  // Built from the running fake server, so it must be declared after `fake`.
  std::string ws = fake.ws("/devtools/browser/" + std::string(kUuid));
  // Answers the process question and refuses every other method. The request's id is copied into
  // the reply because DevTools clients match replies to requests by it.
  FakeBrowser() {
    fake.on_message([](const std::string&, const nlohmann::ordered_json& request) {
      nlohmann::ordered_json reply = {{"id", request.at("id")}};
      if (request.at("method") == "SystemInfo.getProcessInfo")
        reply["result"] = {{"processInfo", nlohmann::ordered_json::array({{{"id", 4242}, {"type", "browser"}}})}};
      else
        reply["error"] = {{"message", "unknown"}};
      return std::vector{testsupport::Send::json(reply)};
    });
  }
  cdp::BrowserInstance instance() const { return cdp::BrowserInstance(fake.base(), ws); }
};

// Goes through the refusals in order, local ones first, and checks after them that no binding was
// kept.
TEST(Bind, ProvesTheProcessThenRecordsTheBinding) {
  Cloud cloud;
  FakeBrowser browser;
  auto rt = cloud.acquired();
  cloud.fake.on("POST", kPrefix + "bind", Reply::json(200, receipt().dump()));

  auto empty = testsupport::block_on(rt.bind(blocking(), std::string(kToken), browser.instance(), 4242, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "浏览器会话标识缺失");
  // The browser reports process 4242, so a claim of 4243 means that the debugging port belongs to
  // some other process.
  auto foreign = testsupport::block_on(rt.bind(blocking(), std::string(kToken), browser.instance(), 4243, "s1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "浏览器调试端口属于其他进程，已停止账号启动");
  // Both refusals above happen before the cloud is asked, so it is not told of a browser that was
  // not proved.
  EXPECT_TRUE(cloud.fake.requests().empty());
  EXPECT_FALSE(rt.binding);

  Json unbound = receipt();
  // The text "true" is not the boolean true, and only the boolean confirms the binding.
  unbound["browserBound"] = "true";
  cloud.fake.on("POST", kPrefix + "bind", Reply::json(200, unbound.dump()));
  auto refused = testsupport::block_on(rt.bind(blocking(), std::string(kToken), browser.instance(), 4242, "s1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "服务器未确认浏览器归属");
  // The cloud was asked this time, yet without its confirmation the runtime must stay unbound, or
  // publish would be allowed.
  EXPECT_FALSE(rt.binding);

  cloud.fake.clear_requests();
  cloud.fake.on("POST", kPrefix + "bind", Reply::json(200, receipt().dump()));
  auto bound = testsupport::block_on(rt.bind(blocking(), std::string(kToken), browser.instance(), 4242, "s1"));
  ASSERT_TRUE(bound) << bound.error().message;
  // The instance id is the last part of the browser's WebSocket path, and the process id is the
  // one that was proved.
  EXPECT_EQ(rt.binding, (RuntimeBinding{std::string(kUuid), 4242}));
  EXPECT_EQ(cloud.only_body("bind"), R"({"browserInstanceId":")" + std::string(kUuid) +
                                         R"(","browserPid":4242,"browserSessionId":"s1","claim":)" + kClaim + "}");
}

// Two refusals come before the upload that succeeds. The first is for a missing binding, the
// second for a cookie list that names one cookie twice.
TEST(Publish, SendsTheDeltaOnlyWhenBound) {
  Cloud cloud;
  auto rt = cloud.acquired();
  cloud.fake.on("POST", kPrefix + "snapshot", Reply::json(200, receipt().dump()));
  const CookieRecord a{.name = "a", .value = "1", .domain = "d"};
  // The same cookie with a new value: name, domain and path agree, so the delta has to treat it as
  // a change and not as a second cookie.
  CookieRecord a2 = a;
  a2.value = "2";

  auto unbound = testsupport::block_on(rt.publish(blocking(), std::string(kToken), 5, "req-1", {a}, {a2}));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message, "浏览器尚未绑定，已停止上传");

  // Set by hand, so that this test needs no fake browser.
  rt.binding = RuntimeBinding{std::string(kUuid), 4242};
  // `a` and `a2` differ only in value, so a base holding both has one identity twice and no clear
  // earlier state to compare with.
  auto repeated = testsupport::block_on(rt.publish(blocking(), std::string(kToken), 5, "req-1", {a, a2}, {a2}));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "Cookie 标识重复");
  EXPECT_TRUE(cloud.fake.requests().empty());

  auto sent = testsupport::block_on(rt.publish(blocking(), std::string(kToken), 5, "req-1", {a}, {a2}));
  ASSERT_TRUE(sent) << sent.error().message;
  // The delta carries the new cookie in full but the old one only as a hash of its canonical text.
  // The path "/" was not set above; it is the default and is still part of the text and the key.
  // The key is itself a JSON array written as a text, hence the escaped quotes.
  EXPECT_EQ(cloud.only_body("snapshot"),
            R"({"browserInstanceId":")" + std::string(kUuid) + R"(","browserPid":4242,"claim":)" + kClaim +
                R"(,"delta":[{"after":{"domain":"d","name":"a","path":"/","value":"2"},"beforeHash":")" +
                sha256_hex(R"({"domain":"d","name":"a","path":"/","value":"1"})") +
                R"(","key":"[\"d\",\"/\",\"a\",null]"}],"expectedVersion":5,"requestId":"req-1"})");
}

// Without a confirmed version the reply's handoffReady is not looked at; with one it must be true.
TEST(End, ConfirmedVersionNeedsTheHandoff) {
  Cloud cloud;
  auto rt = cloud.acquired();
  cloud.fake.on("POST", kPrefix + "end", Reply::json(200, R"({"handoffReady":false})"));
  auto plain = testsupport::block_on(rt.end(blocking(), std::string(kToken), std::nullopt));
  EXPECT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(cloud.only_body("end"), R"({"claim":)" + kClaim + "}");

  cloud.fake.clear_requests();
  // With a binding the request also names the browser, as the body expected below shows.
  rt.binding = RuntimeBinding{std::string(kUuid), 4242};
  // The same false that was accepted above is now a failure, since version 7 asks the cloud to
  // confirm the handoff.
  auto not_ready = testsupport::block_on(rt.end(blocking(), std::string(kToken), 7));
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message, "服务器尚未确认安全移交");
  EXPECT_EQ(cloud.only_body("end"), R"({"browserInstanceId":")" + std::string(kUuid) +
                                        R"(","browserPid":4242,"claim":)" + kClaim + R"(,"confirmedVersion":7})");

  cloud.fake.on("POST", kPrefix + "end", Reply::json(200, R"({"handoffReady":true})"));
  auto ready = testsupport::block_on(rt.end(blocking(), std::string(kToken), 7));
  EXPECT_TRUE(ready) << ready.error().message;
  // Even when no handoff is asked for, the reply must be an object.
  cloud.fake.on("POST", kPrefix + "end", Reply::json(200, "[]"));
  auto not_object = testsupport::block_on(rt.end(blocking(), std::string(kToken), std::nullopt));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "账号运行响应无效");
}

// The claim and the binding as kept records (the owed-ends file holds both): what is
// written reads back the same, a file of the previous build still reads, and a bad
// record is refused with the member it stumbled on.
TEST(KeptRecords, ClaimAndBindingReadWhatIsWrittenAndRefuseBadOnes) {
  const RuntimeClaimV4 claim{"rt1", "dev-1", "env1", "x1", 3, 9};
  // Checks the stored text as well as the round trip, because a file written earlier must stay
  // readable.
  EXPECT_EQ(json::dump_compact(claim.to_value()), kClaim);
  EXPECT_EQ(RuntimeClaimV4::from_value(claim.to_value()), claim);
  const RuntimeBinding binding{"inst-1", 4242};
  EXPECT_EQ(json::dump_compact(binding.to_value()), R"({"browserInstanceId":"inst-1","browserPid":4242})");
  EXPECT_EQ(RuntimeBinding::from_value(binding.to_value()), binding);

  struct Case {
    std::string_view name, text;
    std::string_view error;  // empty: reads as `claim` / `binding` above
  };
  // The error texts are compared exactly. They name the missing member, or the value found and the
  // type expected, so a bad file can be understood from the message. The array row shows that
  // members are read by key and not by position.
  const Case claims[] = {
      {"as the previous build wrote it, with a member it did not know",
       R"({"deviceId":"dev-1","environmentId":"env1","epoch":3,"exitBindingId":"x1","fence":9,"runtimeId":"rt1","extra":1})",
       ""},
      {"fence missing", R"({"deviceId":"dev-1","environmentId":"env1","epoch":3,"exitBindingId":"x1","runtimeId":"rt1"})",
       "missing field `fence`"},
      {"epoch as text",
       R"({"deviceId":"dev-1","environmentId":"env1","epoch":"3","exitBindingId":"x1","fence":9,"runtimeId":"rt1"})",
       "invalid type: string \"3\", expected u64"},
      {"negative fence",
       R"({"deviceId":"dev-1","environmentId":"env1","epoch":3,"exitBindingId":"x1","fence":-1,"runtimeId":"rt1"})",
       "invalid value: integer `-1`, expected u64"},
      {"null", "null", "invalid type: null, expected struct RuntimeClaimV4"},
      {"array of the members", R"(["rt1","dev-1","env1","x1",3,9])",
       "invalid type: sequence, expected struct RuntimeClaimV4"},
  };
  for (const auto& c : claims) {
    auto read = RuntimeClaimV4::from_value(Json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(*read, claim) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      // Every refusal has the same kind, whatever the reason; only the message differs.
      EXPECT_EQ(read.error().kind, Errc::invalid) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
  struct BindingCase {
    std::string_view name, text;
    std::uint32_t pid;
    std::string_view error;  // empty: reads as instance "inst-1" with `pid`
  };
  // The process id must fit 32 bits without being cut: 4294967296 is one more than the largest
  // value, and shortened to 32 bits it would read as 0, which the row before accepts.
  const BindingCase bindings[] = {
      {"as the previous build wrote it", R"({"browserInstanceId":"inst-1","browserPid":4242})", 4242, ""},
      {"pid 0 is kept as written", R"({"browserInstanceId":"inst-1","browserPid":0})", 0, ""},
      {"pid beyond 32 bits", R"({"browserInstanceId":"inst-1","browserPid":4294967296})", 0,
       "invalid value: integer `4294967296`, expected u32"},
      {"instance missing", R"({"browserPid":4242})", 0, "missing field `browserInstanceId`"},
      {"text", R"("inst-1")", 0, "invalid type: string \"inst-1\", expected struct RuntimeBinding"},
  };
  for (const auto& c : bindings) {
    auto read = RuntimeBinding::from_value(Json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(read->browser_instance_id, "inst-1") << c.name;
      EXPECT_EQ(read->browser_pid, c.pid) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, Errc::invalid) << c.name;
      EXPECT_EQ(read.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorlix::account_claim
